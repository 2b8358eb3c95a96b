/*
 * Decides whether a request may reach an internal path, from its headers, its peer text and a
 * bearer secret. The check runs in a fixed order: forwarding headers refuse first, then the unix
 * socket passes, then the secret decides. The loopback test takes no part in that decision. No
 * state is kept between requests beyond the callback that supplies the secret.
 */
#include "service/api/peer_check.h"

#include <openssl/crypto.h>

#include <cctype>
#include <fstream>

#include <boost/asio/ip/address.hpp>

#include "service/api/api_error.h"

namespace service::api {

namespace {

std::optional<boost::asio::ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  // An IPv4 address in IPv6 form is unwrapped, since the IPv6 loopback test knows only ::1 and
  // would miss ::ffff:127.0.0.1.
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
  return a;
}

// Lengths must match before the bytes are compared, as CRYPTO_memcmp reads a.size() bytes of both;
// its time does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

PeerCheck::PeerCheck(std::function<std::optional<std::string>()> compute_secret)
    : compute_secret_(std::move(compute_secret)) {}

std::string PeerCheck::address_of(std::string_view remote) {
  if (remote.empty() || remote == "@") return {};
  if (remote.front() == '[') {
    auto end = remote.find(']');
    // For "[::1]:5" the bracket closes at 4, so 3 characters from index 1 give "::1".
    return std::string(remote.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  auto colon = remote.rfind(':');
  return std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}

bool PeerCheck::carries_forwarding_header(const pkg::net::Request& request) {
  // What proxies add to say whom they forward for: a proxy on this machine would otherwise pass
  // for a local peer.
  static constexpr std::string_view kExact[] = {"forwarded",   "via",           "x-real-ip",  "x-client-ip",
                                                "client-ip",   "true-client-ip", "x-cluster-client-ip",
                                                "x-original-forwarded-for"};
  static constexpr std::string_view kPrefix = "x-forwarded-";
  for (const auto& field : request) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.starts_with(kPrefix)) return true;
    for (std::string_view exact : kExact)
      if (name == exact) return true;
  }
  return false;
}

bool PeerCheck::is_loopback(std::string_view remote) {
  auto ip = parse_ip(address_of(remote));
  return ip && ip->is_loopback();
}

void PeerCheck::check(const pkg::net::RequestContext& ctx) const {
  // Stands before the socket test, so that a proxy connecting over the socket is refused too.
  if (carries_forwarding_header(ctx.request))
    throw HttpError(403, "Forwarded requests are not accepted on internal paths");
  if (ctx.remote == "@") return;
  std::string_view auth = ctx.Header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (auth.substr(0, kBearer.size()) == kBearer) {
    auto secret = compute_secret_ ? compute_secret_() : std::nullopt;
    // An empty secret never matches, or a bare "Bearer " would pass.
    if (secret && !secret->empty() && same_secret(auth.substr(kBearer.size()), *secret)) return;
  }
  throw HttpError(403, "Internal path refused for this peer");
}

std::optional<std::string> read_secret_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(64 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the stream's fail bit, yet gcount still tells how much
  // arrived.
  text.resize(static_cast<std::size_t>(in.gcount()));
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace service::api
