/*
 * Copies each readable certificate of the Windows ROOT store into the context's own verification
 * store, setting ec only when the system store cannot be opened.
 */
#include "pkg/net/system_roots.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace pkg::net {

void AddSystemRoots(boost::asio::ssl::context& ctx, boost::system::error_code& ec) {
  ec = {};
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) {
    ec.assign(static_cast<int>(::GetLastError()), boost::system::system_category());
    return;
  }
  X509_STORE* store = ::SSL_CTX_get_cert_store(ctx.native_handle());
  const CERT_CONTEXT* cert = nullptr;
  // Each call frees the context passed in, so a loop that runs until null leaves none to free.
  while ((cert = ::CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    // d2i_X509 advances the pointer it is given, so it gets a copy.
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = ::d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x == nullptr) continue;  // a certificate OpenSSL cannot read is no anchor for it either
    ::X509_STORE_add_cert(store, x);  // a duplicate is refused, harmlessly
    ::X509_free(x);
  }
  ::ERR_clear_error();
  ::CertCloseStore(roots, 0);
}

}  // namespace pkg::net
