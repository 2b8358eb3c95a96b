#pragma once
// A reply written while its handler still runs: the status line and headers go out first, then
// the body in HTTP/1.1 chunks as the handler produces it, so a large body is never held whole.
//
//   if (ctx.stream) {
//     Response head{http::status::ok, 11};
//     head.set(http::field::content_type, "application/json");
//     co_await ctx.stream->Begin(std::move(head));
//     for (...) co_await ctx.stream->Write(piece);
//     co_await ctx.stream->End();
//   } else { ... fill the Response as usual ... }
//
// The server offers one (RequestContext::stream) for HTTP/1.1 requests other than HEAD, and for
// HTTP/1.0 ones where the route allows a body the connection's close ends. Each
// Write returns once its bytes are handed to the connection (or gathered, below), so a slow
// client holds the writer back instead of letting the body pile up in memory.
#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "pkg/net/request.h"

namespace pkg::net {

class ResponseStream {
 public:
  // Pieces are gathered up to this many bytes before they go out as one chunk, so a writer of
  // many small pieces does not cost a write each; a piece that fills the chunk goes out with
  // what was gathered, without being copied.
  static constexpr std::size_t kChunkBytes = 64 * 1024;

  virtual ~ResponseStream() = default;
  // Sends the status line and headers of `head`; its body and any length header are dropped
  // (the body is chunked). Once only: from here on the handler's Response is not sent.
  virtual boost::asio::awaitable<void> Begin(Response head) = 0;
  // Begin for a body whose length is known before it is written: `head` goes out with that
  // Content-Length and the body unchunked, as it is written. A Write past `length` throws
  // std::logic_error; an End short of it fails the reply (the connection closes).
  virtual boost::asio::awaitable<void> BeginSized(Response head, std::size_t length) = 0;
  // Adds `piece` to the body (after Begin). Throws boost::system::system_error when the write
  // fails or times out (the peer went away); the connection is closed then.
  virtual boost::asio::awaitable<void> Write(std::string_view piece) = 0;
  // Sends what is gathered and the last chunk. A handler that returns or fails after Begin
  // without End leaves the body cut short: the server closes the connection, and a client
  // sees an incomplete reply, never a complete-looking one.
  virtual boost::asio::awaitable<void> End() = 0;

  bool begun() const noexcept { return begun_; }
  bool ended() const noexcept { return ended_; }
  // The status sent by Begin; 0 before.
  unsigned status() const noexcept { return status_; }
  // Body bytes accepted by Write so far.
  std::size_t bytes() const noexcept { return bytes_; }

 protected:
  bool begun_ = false;
  bool ended_ = false;
  unsigned status_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace pkg::net
