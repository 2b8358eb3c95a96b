/*
 * Gives handlers access to a request's path, query, headers and route parameters. The path, raw
 * query and header accessors return views into the request, while query keys and values are
 * decoded into new strings. Splitting is done on the raw text and decoding afterwards, so escaped
 * separators remain data.
 */
#include "pkg/net/request.h"

#include <algorithm>

#include <boost/beast/http/field.hpp>

namespace pkg::net {

// The first entry wins if a name was added twice. The view points into params_, so a later Add may
// invalidate it; use Has to tell an empty value from a missing one.
std::string_view PathParams::Get(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

bool PathParams::Has(std::string_view name) const {
  return std::any_of(params_.begin(), params_.end(), [&](const auto& p) { return p.first == name; });
}

void PathParams::Add(std::string name, std::string value) {
  params_.emplace_back(std::move(name), std::move(value));
}

namespace {
std::string_view Target(const Request& r) {
  auto t = r.target();
  return {t.data(), t.size()};
}
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string_view TargetPath(std::string_view t) {
  t = t.substr(0, t.find('?'));
  if (!t.empty() && t.front() != '/') {
    auto scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      auto slash = t.find('/', scheme + 3);
      return slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
  }
  return t;
}

std::string_view RequestContext::path() const { return TargetPath(Target(request)); }

std::string_view RequestContext::raw_query() const {
  auto t = Target(request);
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::optional<std::string> RequestContext::Query(std::string_view key) const {
  // The whole query is parsed again on each call; to read many keys, call ParseQuery once.
  for (auto& [k, v] : ParseQuery(raw_query())) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string_view RequestContext::Header(std::string_view name) const {
  auto it = request.find(boost::beast::string_view(name.data(), name.size()));
  if (it == request.end()) return {};
  auto v = it->value();
  return {v.data(), v.size()};
}

std::string PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Two more characters must follow, so a trailing "%4" is kept. After a bad escape just the '%'
    // is consumed: "%%41" becomes "%A".
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (part.empty()) continue;
    // The first '=' separates, so "a=b=c" gives the value "b=c".
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(PercentDecode(part, true), std::string{});
    } else {
      out.emplace_back(PercentDecode(part.substr(0, eq), true),
                       PercentDecode(part.substr(eq + 1), true));
    }
  }
  return out;
}

}  // namespace pkg::net
