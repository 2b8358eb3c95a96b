#pragma once
// What a route handler sees of one HTTP request.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace pkg::net {

namespace http = boost::beast::http;

class ResponseStream;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Values of the `{name}` segments of the route template that matched, in template order.
class PathParams {
 public:
  // The value of `{name}`, or an empty view when the template has no such segment.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& all() const { return params_; }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

// One request as handed to a handler. The references stay valid for the handler's run.
struct RequestContext {
  const Request& request;
  PathParams params;
  // Peer address: "127.0.0.1:41234", "[::1]:41234"; "@" for a unix-socket peer.
  std::string remote;
  // Where the reply may be written piece by piece (response_stream.h): set by the server for
  // HTTP/1.1 requests other than HEAD (and HTTP/1.0 ones, where the route allows it); null
  // otherwise (HTTP/1.0, HEAD, Router::ServeForTest),
  // where a handler fills the Response as usual.
  ResponseStream* stream = nullptr;

  // Path part of the target, percent-decoding NOT applied ("/api/links").
  std::string_view path() const;
  // Raw query after '?' (empty when there is none).
  std::string_view raw_query() const;
  // First value of a query key, percent-decoded; nullopt when the key is absent. A key
  // given without '=' ("?sort&ui") has the empty value.
  std::optional<std::string> Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const { return Query(key).has_value(); }
  // A request header's value, or empty when absent.
  std::string_view Header(std::string_view name) const;
};

// The path of a request target: "/a/b" of "/a/b?x", and of the absolute form a proxy receives
// ("http://host:80/a/b?x").
std::string_view TargetPath(std::string_view target);

// Splits "a=1&b&c=%41" into decoded (key, value) pairs in order; '+' reads as a blank.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
// Percent-decodes; malformed escapes are kept literally.
std::string PercentDecode(std::string_view s, bool plus_as_space);

}  // namespace pkg::net
