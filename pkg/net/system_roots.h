#pragma once
// The platform's trusted root certificates for a TLS client context: the OpenSSL default paths
// on Linux, the "ROOT" system certificate store on Windows (where OpenSSL has no default store).
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

namespace pkg::net {

void AddSystemRoots(boost::asio::ssl::context& ctx, boost::system::error_code& ec);

}  // namespace pkg::net
