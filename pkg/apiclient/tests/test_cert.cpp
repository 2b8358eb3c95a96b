/*
 * Builds a P-256 key and a self-signed certificate in memory with OpenSSL and returns both as PEM
 * text. ServerContext() later loads that text into a Boost.Asio TLS server context. The OpenSSL
 * objects are freed before MakeTestCert() returns, so only the strings outlive it.
 */
#include "pkg/apiclient/tests/test_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>

namespace pkg::apiclient::testing {

namespace {

std::string Pem(auto write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text must be copied before BIO_free()
  // releases it.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestCert MakeTestCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // X.509 versions count from zero: 2 means v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, and the same key signs below, which makes the certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers the fields and the extension set above.
  X509_sign(cert, key, EVP_sha256());

  std::string cert_pem = Pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  std::string key_pem =
      Pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);

  return {cert_pem, key_pem};
}

std::shared_ptr<boost::asio::ssl::context> TestCert::ServerContext() const {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  ctx->use_certificate_chain(boost::asio::buffer(cert_pem));
  ctx->use_private_key(boost::asio::buffer(key_pem), boost::asio::ssl::context::pem);
  return ctx;
}

}  // namespace pkg::apiclient::testing
