#pragma once
// Shared between the server's upgrade and the websocket connection code.
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/net/websocket.h"

namespace pkg::net::ws::detail {

using Socket = boost::asio::generic::stream_protocol::socket;
using TlsStream = boost::asio::ssl::stream<Socket>;
using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// Wraps an open stream whose executor is `strand`; `leftover` are bytes already read past the
// handshake. `on_close` runs once when the connection's socket is closed.
ConnectionPtr MakeConnection(Socket&& s, Strand strand, bool server, const Options& opts,
                             std::string remote, std::string_view leftover);
ConnectionPtr MakeConnection(TlsStream&& s, Strand strand, bool server, const Options& opts,
                             std::string remote, std::string_view leftover);

// Sec-WebSocket-Accept for a key.
std::string AcceptKey(std::string_view key);
// True when `key` is the base64 text of 16 bytes.
bool ValidKey(std::string_view key);
// Does the comma-separated header value hold this token (case-insensitive)?
bool HeaderHasToken(std::string_view value, std::string_view token);

}  // namespace pkg::net::ws::detail
