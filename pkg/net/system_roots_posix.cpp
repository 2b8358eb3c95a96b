/*
 * Leaves the loading to OpenSSL, with a failure reported through ec.
 */
#include "pkg/net/system_roots.h"

namespace pkg::net {

void AddSystemRoots(boost::asio::ssl::context& ctx, boost::system::error_code& ec) {
  ctx.set_default_verify_paths(ec);
}

}  // namespace pkg::net
