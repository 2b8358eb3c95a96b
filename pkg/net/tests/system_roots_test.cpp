#include "pkg/net/system_roots.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace pkg::net {
namespace {

// Built into the Windows test program only (on Linux the default paths are looked up when a
// chain is checked, not loaded up front). A TLS client context verifies against the system's
// roots, which on Windows come out of the certificate store that OpenSSL never reads by itself.
TEST(SystemRoots, ClientContextTrustsTheSystemStore) {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  const int before = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
  boost::system::error_code ec;
  AddSystemRoots(ctx, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), before);
}

}  // namespace
}  // namespace pkg::net
