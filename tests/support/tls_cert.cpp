/*
 * Builds a throwaway certificate with OpenSSL entirely in memory, turns it and its key into PEM
 * text, and then writes both into a fresh temporary directory. The returned object carries the
 * text as well as the file paths, and it owns the directory, so the paths are valid only while it
 * lives. The TLS context is loaded from the PEM text and does not touch the files. Checked
 * failures surface as exceptions.
 */
#include "tests/support/tls_cert.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace tests::support {

namespace {
// The memory returned by BIO_get_mem_data still belongs to the BIO, so the text is copied by
// length before the caller frees it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}
}  // namespace

// A default-constructed object has an empty dir and removes nothing; the error_code overload
// reports a failed removal without throwing from the destructor.
TestCert::~TestCert() {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

std::unique_ptr<TestCert> MakeSelfSignedCert(const std::vector<std::string>& names) {
  Check(!names.empty(), "no names");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "key generation failed");
  X509* x = X509_new();
  // X.509 versions count from zero: 2 means v3, which the extensions below require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(::getpid()) ^ 0x5a5a);
  // Starting an hour in the past tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(names.front().c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);

  std::string san;
  for (const auto& n : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(n, ec);
    if (!san.empty()) san += ",";
    // A name that does not parse as an address becomes a DNS entry: "localhost" and "::1" give
    // "DNS:localhost,IP:::1".
    san += (ec ? "DNS:" : "IP:") + n;
  }
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
  Check(ext != nullptr, "subjectAltName");
  // X509_add_ext stores a copy, so the extension is still ours to free.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  Check(X509_sign(x, key, EVP_sha256()) > 0, "signing failed");

  auto out = std::make_unique<TestCert>();
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  out->cert_pem = BioText(cb);
  BIO_free(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  out->key_pem = BioText(kb);
  BIO_free(kb);
  X509_free(x);
  EVP_PKEY_free(key);

  // A fresh private directory (create_directory fails on one that exists), on every platform.
  std::random_device rd;
  // An existing directory makes create_directory return false, so another random name is tried, up
  // to 100 times.
  for (int tries = 0;; ++tries) {
    Check(tries < 100, "cannot make a directory for the certificate");
    out->dir = std::filesystem::temp_directory_path() / fmt::format("orvek-cert-{:08x}", rd());
    std::error_code ec;
    if (std::filesystem::create_directory(out->dir, ec)) break;
  }
  out->cert_file = out->dir / "cert.pem";
  out->key_file = out->dir / "key.pem";
  // The temporary stream closes at the end of the statement, so the file is flushed before the
  // function returns.
  std::ofstream(out->cert_file) << out->cert_pem;
  std::ofstream(out->key_file) << out->key_pem;
  return out;
}

std::shared_ptr<boost::asio::ssl::context> ServerTlsContext(const TestCert& cert) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  ctx->use_certificate_chain(boost::asio::buffer(cert.cert_pem));
  ctx->use_private_key(boost::asio::buffer(cert.key_pem), boost::asio::ssl::context::pem);
  return ctx;
}

}  // namespace tests::support
