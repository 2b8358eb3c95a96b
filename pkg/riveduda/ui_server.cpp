#include "pkg/riveduda/ui_server.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <ostream>
#include <random>
#include <thread>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "pkg/kit/hexdump.h"
#include "pkg/kit/log.h"
#include "pkg/net/http_server.h"
#include "pkg/riveduda/api_codec.h"
#include "pkg/riveduda/web_assets.h"

namespace pkg::riveduda {

namespace klog = kit::log;
namespace http = pkg::net::http;
using pkg::net::RequestContext;
using pkg::net::Response;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxLabsBody = std::size_t{8} << 20;
constexpr std::size_t kMaxConfigBody = std::size_t{64} << 10;
constexpr auto kRefreshWait = 2s;
constexpr std::string_view kKeyHeader = "X-Hatchway-Key";
constexpr std::string_view kKeyQuery = "key";

// 32 bytes of the system's random source as hex; empty when it has none to give.
std::string NewKey() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return hex;
}

// The replies are for a page of our own origin only; none of them may be framed, sniffed or
// load anything from elsewhere.
void SetUiHeaders(Response& res) {
  res.set("Content-Security-Policy", "default-src 'self'");
  // The page's own address holds the key.
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
}

void PlainReply(Response& res, http::status status, std::string body) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
}

// The request status reply: errors with status 200 make it 406; `http_status`, when given, is
// what is sent while the record keeps its own.
void WriteStatus(Response& res, RequestStatus st, unsigned http_status = 0) {
  if (!st.errors.empty() && st.status == 200) st.status = 406;
  nlohmann::ordered_json errors = nlohmann::ordered_json::array();
  for (const auto& e : st.errors)
    errors.push_back({{"code", e.code}, {"message", e.message}, {"details", e.details}});
  const nlohmann::ordered_json j = {{"request_id", st.request_id}, {"errors", std::move(errors)},
                                    {"status", st.status}};
  res.result(http_status ? http_status : static_cast<unsigned>(st.status));
  res.set(http::field::content_type, "application/json");
  // Details can quote what a peer sent; bytes that are not UTF-8 are replaced, not refused.
  res.body() = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void Fail(Response& res, const std::string& id, std::string code, std::string message,
          std::string details, unsigned http_status = 0) {
  WriteStatus(res, {id, {{std::move(code), std::move(message), std::move(details)}}, 200}, http_status);
}

// Sends `doc` with status 200; a document that does not encode (text that is not UTF-8) answers
// the request status `code` instead.
void SendJson(Response& res, const std::string& id, const char* code, const char* message,
              const nlohmann::ordered_json& doc) {
  try {
    res.body() = doc.dump() + "\n";
  } catch (const std::exception& e) {
    res.body().clear();
    Fail(res, id, code, message, e.what());
    return;
  }
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
}

bool IsJsonContent(std::string_view content_type) {
  const auto semi = content_type.find(';');
  std::string_view media = content_type.substr(0, semi);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  return boost::algorithm::iequals(media, "application/json");
}

// A decimal with an optional sign; the text of the failure otherwise.
std::string ParsePort(std::string_view s, int64_t* out) {
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(first, last, v);
  if (first == last || ec == std::errc::invalid_argument || end != last)
    return fmt::format("parsing \"{}\": invalid syntax", s);
  if (ec == std::errc::result_out_of_range) return fmt::format("parsing \"{}\": value out of range", s);
  *out = v;
  return {};
}

std::string HostPort(const std::string& host, uint16_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A loopback literal, with or without brackets; nullopt for anything else.
std::optional<std::string> LoopbackLiteral(const std::string& listen_address) {
  std::string a = listen_address;
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(a, ec);
  if (ec || !addr.is_loopback()) return std::nullopt;
  return addr.to_string();
}

}  // namespace

std::vector<std::string> UiListenHosts(const std::string& listen_address) {
  if (auto lit = LoopbackLiteral(listen_address)) return {*lit};
  return {"127.0.0.1", "::1"};
}

bool UiFollowsListenAddress(const std::string& listen_address) {
  return LoopbackLiteral(listen_address).has_value() || boost::algorithm::iequals(listen_address, "localhost");
}

bool UsableRequestId(std::string_view header) {
  if (header.empty() || header.size() > 64) return false;
  return std::all_of(header.begin(), header.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::string LoggedTarget(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view rest = target.substr(q + 1);
  for (bool first = true; ; first = false) {
    const auto amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    const std::string_view name = part.substr(0, part.find('='));
    if (!first) out += '&';
    // Compared as the query parser reads it, so no spelling of the name slips through.
    const bool key = pkg::net::PercentDecode(name, true) == kKeyQuery;
    out += key ? std::string(name) + "=(key)" : std::string(part);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

struct UiServer::Call {
  const RequestContext& ctx;
  std::string id;
};

UiServer::UiServer(Riveduda& r, std::ostream& log) : r_(r), log_(log) {
  static constexpr std::string_view kChars =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device rd;
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  for (int i = 0; i < 10; ++i) id_prefix_ += kChars[pick(rd)];
  key_ = NewKey();
  AddRoutes();
}

UiServer::~UiServer() {
  if (server_) server_->Stop();
}

std::string UiServer::NextRequestId() {
  return fmt::format("{}-{:06d}", id_prefix_, ++id_seq_);
}

bool UiServer::HostAllowed(std::string_view host) const {
  const uint16_t port = port_.load();
  for (const char* name : {"127.0.0.1", "[::1]", "localhost"}) {
    if (boost::algorithm::iequals(host, std::string(name) + ":" + std::to_string(port))) return true;
    // Browsers leave the default port out.
    if (port == 80 && boost::algorithm::iequals(host, name)) return true;
  }
  return false;
}

bool UiServer::KeyGiven(std::string_view given) const {
  // The length is no secret; the bytes are compared in time that does not depend on them.
  return !key_.empty() && given.size() == key_.size() &&
         CRYPTO_memcmp(given.data(), key_.data(), key_.size()) == 0;
}

bool UiServer::Refused(const RequestContext& ctx, bool api, Response& res) const {
  if (!HostAllowed(ctx.Header("Host"))) {
    // A name that resolves to loopback but is not ours: another site rebinding its name.
    PlainReply(res, http::status::misdirected_request, "misdirected request\n");
    return true;
  }
  // The page's other files are the same in every copy of the program; the page and the API are
  // this start's only.
  bool needs_key = api;
  if (!api) {
    const WebAsset* asset = FindWebAsset(pkg::net::PercentDecode(ctx.path(), false));
    needs_key = asset && asset->path == "index.html";
  }
  if (!needs_key) return false;
  const std::optional<std::string> in_query = api ? std::nullopt : ctx.Query(kKeyQuery);
  if (KeyGiven(in_query ? std::string_view(*in_query) : ctx.Header(kKeyHeader))) return false;
  PlainReply(res, http::status::forbidden,
             "this needs the key of the address hatchway printed when it started\n");
  return true;
}

std::string UiServer::url() const { return fmt::format("http://{}/?{}={}", address_, kKeyQuery, key_); }

void UiServer::Log(const RequestContext& ctx, const std::string& id, const Response& res,
                   std::chrono::steady_clock::time_point start) {
  const auto method = ctx.request.method_string();
  const std::string target = LoggedTarget(ctx.request.target());
  const auto host = ctx.request[http::field::host];
  pkg::net::RequestLogRecord rec;
  rec.method = {method.data(), method.size()};
  rec.target = target;
  rec.host = {host.data(), host.size()};
  rec.version = ctx.request.version();
  rec.remote = ctx.remote;
  rec.status = res.result_int();
  rec.bytes = res.body().size();
  rec.duration = std::chrono::steady_clock::now() - start;
  const std::string line = "[" + id + "] " + pkg::net::FormatRequestLog(rec, false) + "\n";
  std::lock_guard lk(log_mu_);
  log_ << line;
  log_.flush();
}

pkg::net::Handler UiServer::Wrap(ApiHandler h, Effects effects, std::string_view json_code, bool api) {
  return [this, h = std::move(h), effects, json_code = std::string(json_code), api](
             const RequestContext& ctx, Response& res) {
    const auto start = std::chrono::steady_clock::now();
    const std::string_view given = ctx.Header("X-Request-Id");
    const std::string id = UsableRequestId(given) ? std::string(given) : NextRequestId();
    const std::string_view host = ctx.Header("Host");
    const auto method = ctx.request.method();
    const bool changes = method == http::verb::put || method == http::verb::post ||
                         effects == Effects::kAlways ||
                         (effects == Effects::kWithLoad && ctx.HasQuery("load"));
    const std::string_view origin = ctx.Header("Origin");
    const std::string_view site = ctx.Header("Sec-Fetch-Site");
    const bool foreign = (!origin.empty() && !boost::algorithm::iequals(origin, "http://" + std::string(host))) ||
                         (!site.empty() && site != "same-origin" && site != "none");
    if (Refused(ctx, api, res)) {
      // Nothing else is looked at.
    } else if (changes && foreign) {
      PlainReply(res, http::status::forbidden, "cross-site request refused\n");
    } else if (!json_code.empty() && !IsJsonContent(ctx.Header("Content-Type"))) {
      Fail(res, id, json_code, "Can't decode data",
           fmt::format("the body must be sent as application/json, not \"{}\"", ctx.Header("Content-Type")),
           static_cast<unsigned>(http::status::unsupported_media_type));
    } else {
      try {
        h(Call{ctx, id}, res);
      } catch (const std::exception& e) {
        klog::Error("handler for {} {} failed: {}", ctx.request.method_string(), ctx.path(), e.what());
        res = Response{};
        res.version(ctx.request.version());
        PlainReply(res, http::status::internal_server_error, "Internal Server Error\n");
      }
    }
    SetUiHeaders(res);
    res.set("X-Request-Id", id);
    Log(ctx, id, res, start);
  };
}

void UiServer::AddRoutes() {
  router_.SetRequestLogger({});  // Wrap writes the request log, with the request's identifier
  auto start = [this](const Call& c, Response& res) { StartStop(c, res, true); };
  auto stop = [this](const Call& c, Response& res) { StartStop(c, res, false); };
  for (const char* p : {"/api/start", "/api/start/{lab}", "/api/start/{lab}/{node}",
                        "/api/start/{lab}/{node}/{device}", "/api/start/{lab}/{node}/{device}/{port}"})
    router_.Handle(http::verb::put, p, Wrap(start, Effects::kAlways, ""));
  for (const char* p : {"/api/stop", "/api/stop/{lab}", "/api/stop/{lab}/{node}",
                        "/api/stop/{lab}/{node}/{device}/{port}"})
    router_.Handle(http::verb::put, p, Wrap(stop, Effects::kAlways, ""));
  router_.Handle(http::verb::get, "/api/version",
                 Wrap([this](const Call& c, Response& res) { Version(c, res); }, Effects::kNone, ""));
  router_.Handle(http::verb::get, "/api/list",
                 Wrap([this](const Call& c, Response& res) { ListAll(c, res); }, Effects::kWithLoad, ""));
  router_.Handle(http::verb::get, "/api/refresh",
                 Wrap([this](const Call& c, Response& res) { RefreshAll(c, res); }, Effects::kAlways, ""));
  router_.Handle(http::verb::get, "/api/config",
                 Wrap([this](const Call& c, Response& res) { GetConfig(c, res); }, Effects::kNone, ""));

  auto too_large = [this](std::string code, std::size_t limit) {
    return [this, code, limit](const RequestContext& ctx, Response& res) {
      if (Refused(ctx, true, res)) {
        LogRefusal(ctx, res);
        return;
      }
      const auto start = std::chrono::steady_clock::now();
      const std::string id = NextRequestId();
      Fail(res, id, code, "Can't read data", fmt::format("the body is larger than {} bytes", limit),
           static_cast<unsigned>(http::status::payload_too_large));
      SetUiHeaders(res);
      res.set("X-Request-Id", id);
      Log(ctx, id, res, start);
    };
  };
  // A caller without the key does not get to send a body at all.
  auto key_first = [this](const RequestContext& ctx, Response& res) -> boost::asio::awaitable<bool> {
    if (!Refused(ctx, true, res)) co_return true;
    LogRefusal(ctx, res);
    co_return false;
  };
  router_
      .Handle(http::verb::post, "/api/list",
              Wrap([this](const Call& c, Response& res) { UpdateAndSave(c, res); }, Effects::kAlways, "103"))
      .BodyLimit(kMaxLabsBody, too_large("102", kMaxLabsBody))
      .BeforeBody(key_first);
  router_
      .Handle(http::verb::post, "/api/config",
              Wrap([this](const Call& c, Response& res) { StoreAndSaveConfig(c, res); }, Effects::kAlways,
                   "106"))
      .BodyLimit(kMaxConfigBody, too_large("105", kMaxConfigBody))
      .BeforeBody(key_first);
  router_.HandlePrefix("/", Wrap([this](const Call& c, Response& res) { StaticFile(c.ctx, res); },
                                 Effects::kNone, "", false));
}

void UiServer::LogRefusal(const RequestContext& ctx, Response& res) {
  const auto start = std::chrono::steady_clock::now();
  const std::string id = NextRequestId();
  SetUiHeaders(res);
  res.set("X-Request-Id", id);
  Log(ctx, id, res, start);
}

void UiServer::StartStop(const Call& c, Response& res, bool start) {
  RequestStatus st{c.id, {}, 200};
  const auto& p = c.ctx.params;
  const std::string lab(p.Get("lab")), node(p.Get("node")), device(p.Get("device"));
  std::shared_lock lk(state_mu_);
  if (!p.Has("lab")) {
    r_.startStopAll(start, &st);
  } else if (!p.Has("node")) {
    r_.startStopLab(lab, start, &st);
  } else if (!p.Has("device")) {
    r_.startStopNode(lab, node, start, &st);
  } else {
    int64_t port = -1;
    const std::string port_error = ParsePort(p.Get("port"), &port);
    if (!port_error.empty()) port = -1;
    if (const auto kind = ParseDeviceName(device)) {
      r_.startStopDevice(lab, node, *kind, port, start, &st);
    } else {
      // A name that is none of the devices names nothing: no device is touched.
      const std::string path = fmt::format("{}/{}/{}", lab, node, device);
      const std::string details = fmt::format("{}: element not found ({})", path, path);
      klog::Error("Can't find device in node of lab: {}", details);
      st.errors.push_back({"203", "Can't find device in node of lab", details});
    }
    if (!port_error.empty())
      st.errors.push_back({"100", "Can't start device", fmt::format("{}/{}/{}: {}", lab, node, device, port_error)});
  }
  WriteStatus(res, std::move(st));
}

void UiServer::Version(const Call& c, Response& res) {
  KLOG_V(1, "API: get version");
  // No lock here: the controller may take its whole time limit to answer.
  const SysInfo info = r_.sysInfo();
  if (!info.status.ok()) {
    Fail(res, c.id, "109", "Connectivity error", info.status.error, 400);
    return;
  }
  SendJson(res, c.id, "108", "Can't parse config",
           {{"controller", info.version}, {"local", r_.build_text()}});
}

void UiServer::ListAll(const Call& c, Response& res) {
  KLOG_V(1, "API: list all labs");
  if (c.ctx.HasQuery("load")) {
    std::lock_guard lk(state_mu_);
    klog::Info("loading from disk...");
    LabMap before = r_.labs();
    if (Status s = r_.loadLabsFromDisk(); !s.ok()) {
      r_.mutable_labs() = std::move(before);  // a file that fails loses nothing
      // The decoder's reason can quote the file (a key, a value) and the file may be any the
      // user can read: the reply names the file only, the log (the user's own) tells why.
      const std::string file = r_.config().lab_config_name;
      Fail(res, c.id, "101", "Can't load labs",
           std::ifstream(file).good() ? file + ": not a labs file, hatchway's log says why"
                                      : "open " + file + ": cannot read the file");
      return;
    }
    klog::Info("syncing proc state...");
    r_.syncAllDevices();
    (void)r_.stopUnlistedDevices();
  }
  LabMap labs;
  {
    std::shared_lock lk(state_mu_);
    labs = r_.LabsSnapshot();
  }
  SendJson(res, c.id, "102", "Can't list labs", LabsJson(labs));
}

void UiServer::UpdateAndSave(const Call& c, Response& res) {
  KLOG_V(1, "API: update lab list");
  const std::string& body = c.ctx.request.body();
  if (klog::V(6)) klog::Info("dump:\n{}", kit::HexDump(body));
  LabMap posted;
  if (std::string e = DecodeLabsJson(body, &posted); !e.empty()) {
    klog::Error("Can't decode data: {}", e);
    Fail(res, c.id, "103", "Can't decode data", e);
    return;
  }
  std::lock_guard lk(state_mu_);
  // What runs and how the last start went are known here, not from the page: a posted
  // `running` or `status` is replaced by the listener's own state.
  for (auto& [lab_id, lab] : posted) {
    const auto old_lab = r_.labs().find(lab_id);
    for (auto& [node_id, node] : lab.nodes) {
      const NodeInfo* old_node = nullptr;
      if (old_lab != r_.labs().end()) {
        if (auto n = old_lab->second.nodes.find(node_id); n != old_lab->second.nodes.end()) old_node = &n->second;
      }
      for (DeviceInfo& d : node.devices) {
        d.running = false;
        d.status.clear();
        d.last_error.clear();
        if (!old_node) continue;
        for (const DeviceInfo& o : old_node->devices) {
          if (o.kind != d.kind) continue;
          d.status = o.status;
          d.last_error = o.last_error;
          break;
        }
      }
    }
  }
  r_.mutable_labs() = std::move(posted);
  // The posted switches stand: a lab switched off keeps running devices until it is stopped,
  // which the page asks for next. A device the map no longer lists could never be stopped.
  r_.syncAllDevices(true);
  (void)r_.stopUnlistedDevices();
  RequestStatus st{c.id, {}, 200};
  // The map is taken either way; a file that was not written is the caller's to know.
  if (c.ctx.HasQuery("save")) {
    if (Status s = r_.writeLabConfig(); !s.ok()) st.errors.push_back({"110", "Can't save labs", s.error});
  }
  WriteStatus(res, std::move(st));
}

void UiServer::GetConfig(const Call& c, Response& res) {
  KLOG_V(1, "API: get configuration");
  SendJson(res, c.id, "104", "Can't read config", ConfigJson(r_.config()));
}

void UiServer::StoreAndSaveConfig(const Call& c, Response& res) {
  KLOG_V(1, "API: store and save configuration to file");
  // The body holds the password: it is never dumped, and decoding errors do not quote it.
  std::lock_guard lk(config_mu_);
  Config next = r_.config();
  if (std::string e = DecodeConfigJson(c.ctx.request.body(), &next); !e.empty()) {
    klog::Error("Can't decode data: {}", e);
    Fail(res, c.id, "106", "Can't decode data", e);
    return;
  }
  r_.UpdateConfig(next);
  // Taken either way, as a posted lab map is; a file that was not written is the caller's to
  // know, or the next start would quietly bring the old settings back.
  if (std::string e = WriteConfigFile(r_.config_file(), next); !e.empty()) {
    klog::Error("{}", e);
    Fail(res, c.id, "111", "Can't save config", e);
    return;
  }
  PlainReply(res, http::status::ok, "OK");
}

void UiServer::RefreshAll(const Call& c, Response& res) {
  KLOG_V(1, "API: refresh all labs from controller");
  RequestStatus st{c.id, {}, 200};
  std::unique_lock api(api_mu_, std::defer_lock);
  if (!api.try_lock_for(kRefreshWait)) {
    st.errors.push_back({"107", "Can't refresh data", "too many requests"});
    WriteStatus(res, std::move(st), 400);
    return;
  }
  {
    std::shared_lock lk(state_mu_);
    r_.startStopAll(false, &st);
  }
  // The controller is asked without the state lock, so the page keeps its list meanwhile; the
  // new map goes in whole, or not at all.
  LabMap fresh;
  const Status s = r_.collectFromController("", &fresh);
  if (s.ok()) {
    {
      std::lock_guard lk(state_mu_);
      r_.mutable_labs() = std::move(fresh);
      // A device still running (one of a lab switched off) is told as it is, or stopped when
      // the controller no longer lists it.
      r_.syncAllDevices(true);
      (void)r_.stopUnlistedDevices();
    }
    PlainReply(res, http::status::ok, "OK");
    return;
  }
  st.errors.push_back({"107", "Can't refresh data", s.error});
  WriteStatus(res, std::move(st), 400);
}

void UiServer::StaticFile(const RequestContext& ctx, Response& res) {
  const WebAsset* asset = FindWebAsset(pkg::net::PercentDecode(ctx.path(), false));
  const auto method = ctx.request.method();
  if (!asset) {
    PlainReply(res, http::status::not_found, "404 page not found\n");
    return;
  }
  if (method != http::verb::get && method != http::verb::head) {
    PlainReply(res, http::status::method_not_allowed, "");
    res.set(http::field::allow, "GET, HEAD");
    return;
  }
  res.result(http::status::ok);
  res.set(http::field::content_type, std::string(asset->content_type));
  res.set(http::field::cache_control, "no-cache");
  res.body().assign(asset->data());
}

std::string UiServer::Listen() {
  if (key_.empty()) return "listen: no random bytes for the interface's key";
  const Config cfg = r_.config();
  if (cfg.ui_server_port < 0 || cfg.ui_server_port > 65535)
    return fmt::format("listen tcp: port {} out of range", cfg.ui_server_port);
  pkg::net::ServerOptions o;
  o.threads = 8;
  o.header_timeout = 10s;
  o.read_timeout = 30s;
  o.write_timeout = 30s;
  o.idle_timeout = 120s;
  o.max_body_bytes = kMaxLabsBody;
  o.max_connections = 64;
  server_ = std::make_unique<pkg::net::Server>(router_, o);
  auto port = static_cast<uint16_t>(cfg.ui_server_port);
  const auto hosts = UiListenHosts(cfg.listen_address);
  for (size_t i = 0; i < hosts.size(); ++i) {
    const auto r = server_->Listen(pkg::net::ListenSpec::Tcp(HostPort(hosts[i], port)));
    if (!r.ok()) {
      if (i == 0) return r.error;
      klog::Warning("{}", r.error);
      continue;
    }
    if (i == 0) {
      // Port 0 picks one; the other loopback family then takes the same.
      port = r.port;
      address_ = HostPort(hosts[i], port);
    }
  }
  port_ = port;
  return {};
}

void UiServer::Start() { server_->Start(); }

void UiServer::Shutdown(std::chrono::milliseconds grace) {
  if (server_) (void)server_->Shutdown(grace);
}

int ServeUI(Riveduda& r, std::ostream& out, const std::function<bool()>& stop_requested) {
  UiServer ui(r, out);
  out << "Starting up...\n";
  out.flush();
  // A missing file leaves an empty lab map; one that does not decode ends the command (the
  // loader logged why).
  if (Status s = r.loadLabsFromDisk(); !s.ok() && std::ifstream(r.config().lab_config_name).good()) return 0;
  r.syncAllDevices();
  r.startStopAll(true, nullptr);
  const std::string listen_address = r.config().listen_address;
  if (std::string e = ui.Listen(); !e.empty()) {
    klog::Error("{}", e);
    return 1;
  }
  if (!UiFollowsListenAddress(listen_address)) {
    std::string hosts;
    for (const auto& h : UiListenHosts(listen_address)) hosts += (hosts.empty() ? "" : ", ") + h;
    klog::Warning("the web interface listens on loopback only ({}), not on listen_address \"{}\", "
                  "which the device ports use",
                  hosts, listen_address);
  }
  // The address with the key is the only way in to the page: it goes to the user alone.
  out << "Running... Serving UI/API on " << ui.url() << ", Ctrl-C to stop.\n";
  out.flush();
  ui.Start();
  while (!stop_requested()) std::this_thread::sleep_for(100ms);
  ui.Shutdown(2s);
  return 0;
}

}  // namespace pkg::riveduda
