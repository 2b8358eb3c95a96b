/*
 * Runs the daemon from start-up to clean-up. Run does the start-up checks, prepares the firewall
 * and then repeats doWork, which fetches the learnt addresses and the console directory, builds
 * the desired rule map and has applyRules bring rules_ into step with it. A failed pass ends the
 * loop. PortkeepMain runs this on the main thread, while a second thread turns a termination
 * signal into the end of life_, whose token is attached to each HTTP request.
 */
#include "pkg/portkeep/portkeep.h"

#include <csignal>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "orvek/buildinfo.h"
#include "pkg/kit/banner.h"
#include "pkg/kit/signals.h"
#include "pkg/portkeep/semver.h"

namespace pkg::portkeep {

namespace {

using namespace std::chrono_literals;

// Shown whole in the error message; checkDbVersion skips the two operator characters and parses
// "2.5.5".
constexpr std::string_view kMinVersion = ">=2.5.5";

// Used for both clients. Requests run on the main thread, so the timeouts bound how long a silent
// peer can hold up a pass.
pkg::net::ClientOptions clientOptions() {
  pkg::net::ClientOptions o;
  o.total_timeout = 10s;
  o.connect_timeout = 10s;
  o.proxy_mode = pkg::net::ProxyMode::kNone;
  o.max_response_bytes = kMaxReplyBytes;
  return o;
}

}  // namespace

// Members are initialised in the order the class declares them, and later ones read earlier ones:
// pidfile_ needs appname_ and log_, and the controller client needs cfg_. Keep that order when
// adding members. pidfile_ also keeps a pointer to log_.
Portkeep::Portkeep(Config cfg, std::string_view argv0, Logger log)
    : cfg_(std::move(cfg)),
      log_(std::move(log)),
      appname_(pkg::kit::BaseName(argv0)),
      pidfile_(fmt::format("/var/run/{}.pid", appname_), appname_, log_),
      client_(clientOptions()),
      controllerClient_([this] {
        auto o = clientOptions();
        o.unix_socket = cfg_.ControllerSocket;
        return o;
      }()) {}

Portkeep::~Portkeep() = default;

void Portkeep::setPidFile(std::string path) { pidfile_ = PidFile(std::move(path), appname_, log_); }

std::string Portkeep::snooperURL(std::string_view path) const {
  return fmt::format("http://{}:{}/api/snooper/{}", cfg_.Address, cfg_.SnooperPort, path);
}

pkg::net::ClientResult Portkeep::request(std::string method, std::string url) {
  return request(client_, std::move(method), std::move(url));
}

pkg::net::ClientResult Portkeep::request(pkg::net::HttpClient& client, std::string method, std::string url) {
  pkg::net::ClientRequest req{.method = std::move(method), .url = std::move(url)};
  // Without the token, a termination signal would go unnoticed until the request finished or timed
  // out.
  req.stop = life_.token();
  // A failure's text names the method and the URL already.
  return client.Do(req);
}

Status Portkeep::openDatabase() {
  auto db = RulesDb::Open(cfg_.DBpath);
  if (!db.ok()) return Status::Fail(db.error());
  db_ = std::move(db.value());
  return Ok();
}

Status Portkeep::checkDbVersion() {
  auto v = db_->VersionNum();
  if (!v.ok()) {
    log_.Error(Err{v.error()}, "db version query");
    return Status::Fail(v.error());
  }
  // The query can succeed and still yield no version, which is a failure of its own.
  if (!v.value()) return Status::Fail("could not read db version");
  const std::string& text = *v.value();
  auto parsed = ParseSemVer(text);
  if (auto* err = std::get_if<std::string>(&parsed)) return Status::Fail(*err);
  // Parsed once, on the first call. std::get throws if the constant does not parse, so kMinVersion
  // must stay a valid version after its operator.
  static const SemVer min = std::get<SemVer>(ParseSemVer(kMinVersion.substr(2)));
  if (!SatisfiesAtLeast(std::get<SemVer>(parsed), min)) {
    return Status::Fail(fmt::format("db not compatible, want {}, got {}", kMinVersion, text));
  }
  return Ok();
}

Result<bool> Portkeep::isSnooperActive() {
  // The empty path asks for the list of watched interfaces.
  auto r = request("GET", snooperURL(""));
  if (!r.ok()) return Result<bool>::Fail(r.error);
  // The list is read whatever the status, as leasehound answers it.
  const auto j = nlohmann::json::parse(r.response.body, nullptr, false);
  // Parsing runs with exceptions off, so malformed text arrives here as a discarded value.
  if (j.is_discarded() || !j.is_array()) return Result<bool>::Fail("snooper list: not a JSON array of names");
  for (const auto& name : j) {
    if (!name.is_string()) return Result<bool>::Fail("snooper list: not a JSON array of names");
    // A match returns at once, so an entry that is not a string fails the call only when it comes
    // before the match. An empty list gives false, and Run then asks for the snooper to be
    // started.
    if (name.get_ref<const std::string&>() == cfg_.NATiface) return true;
  }
  return false;
}

Status Portkeep::startSnooper() {
  log_.Info("starting snooper", {{"iface", cfg_.NATiface}});
  auto r = request("PUT", snooperURL(cfg_.NATiface));
  if (!r.ok()) return Status::Fail(r.error);
  if (r.response.status != 200) return Status::Fail("could not start snooper for bridge");
  return Ok();
}

Result<std::vector<Address>> Portkeep::getAddresses() {
  using R = Result<std::vector<Address>>;
  // For an interface named nat0 the path ends in /api/snooper/nat0/address.
  auto r = request("GET", snooperURL(cfg_.NATiface + "/address"));
  if (!r.ok()) return R::Fail(r.error);
  if (r.response.status != 200) return R::Fail("could not get addresses from snooper");
  return DecodeAddresses(r.response.body);
}

Result<Portkeep::Directory> Portkeep::getDevicesFromController() {
  using R = Result<Directory>;
  const std::string url = fmt::format("http://{}:{}/api/internal/consoles", cfg_.Address, cfg_.ControllerPort);
  log_.Debug("get devices from controller", {{"url", url}});
  auto r = request(controllerClient_, "GET", url);
  if (!r.ok()) return R::Fail(r.error);
  Directory d{.status = r.response.status};
  // Another status is not a failure of the call: it goes back with empty devices, and doWork
  // decides what to keep. Only a failed request or an undecodable reply gives an error.
  if (d.status != 200) return d;
  std::string err;
  if (!pkg::common::DecodeConsoles(r.response.body, d.devices, err)) return R::Fail(err);
  log_.Debug("devices", {{"serial", d.devices.SerialConsoles.size()}, {"vnc", d.devices.VNCConsoles.size()}});
  return d;
}

Result<RuleMap> Portkeep::buildRuleMap(const pkg::common::Consoles& devices, const std::vector<Address>& addresses) {
  // Read every pass: the bridge's addresses may change while the daemon runs.
  const NatNetworks nat = NatNetworks::OfInterface(cfg_.NATiface);
  return BuildRuleMap({.cfg = cfg_, .log = log_, .db = *db_, .devices = devices, .addresses = addresses, .nat = nat});
}

void Portkeep::logDesired(const RuleMap& desired) {
  // Skips building a text for each rule when the event would be dropped anyway.
  if (!log_.Enabled(Level::kDebug)) return;
  Fields f;
  for (const auto& [port, rule] : desired) f.push_back({std::to_string(port), rule.String()});
  log_.Debug("desired", std::move(f));
}

Status Portkeep::doWork() {
  log_.Debug("do work");
  auto addresses = getAddresses();
  if (!addresses.ok()) return Status::Fail(addresses.error());
  auto devices = getDevicesFromController();
  if (!devices.ok()) {
    log_.Error(Err{devices.error()}, "get devices");
    return Status::Fail(devices.error());
  }
  const bool directoryKnown = devices->status == 200;
  if (!directoryKnown) log_.Error("get devices", {{"status", devices->status}});
  // Without the directory nothing is known of which consoles and screens are live, but the
  // forwarded ports depend on the learnt addresses alone: they still follow them.
  auto desired = buildRuleMap(directoryKnown ? devices->devices : pkg::common::Consoles{}, addresses.value());
  if (!desired.ok()) {
    log_.Error(Err{desired.error()}, "build rule map");
    return Status::Fail(desired.error());
  }
  // The map was built from empty consoles, so applyRules would take the console and screen rules
  // in force for gone and close their listeners. With a 503 from the directory, say, they are
  // copied back in first.
  if (!directoryKnown) keepPorts(desired.value());
  logDesired(desired.value());
  applyRules(desired.value());
  log_.Debug("work done");
  return Ok();
}

void Portkeep::keepPorts(RuleMap& desired) const {
  for (const auto& [port, rule] : rules_) {
    // A plain insert would leave a forward built for the same port in place, and the console or
    // screen would lose it.
    if (rule.ruleType != RuleType::kDnat) desired.insert_or_assign(port, rule);
  }
}

void Portkeep::listen(Rule& rule) {
  // Built on first use, so timings set before then are the ones it gets.
  if (!ports_) ports_ = std::make_unique<DevicePorts>(cfg_, log_, life_, portTimings_);
  ports_->listen(rule);
}

void Portkeep::closeDevice(Rule& rule) {
  // Without ports_ no listener was ever opened, so there is nothing to close.
  if (ports_) ports_->closeDevice(rule);
}

// Each step logs its own failure and the next one still runs, so one error does not leave the rest
// undone.
void Portkeep::cleanup() {
  log_.Info("cleaning up");
  if (db_) {
    if (std::string err = db_->Close(); !err.empty()) log_.Error(Err{err}, "close db");
  }
  log_.Info("removing firewall chains");
  if (auto s = removeChains(); !s.ok()) log_.Error(Err{s.error()}, "remove chains");
  log_.Info("closing devices");
  // Address translations are not removed one by one: their chains go whole.
  for (auto& [port, rule] : rules_) {
    if (rule.ruleType != RuleType::kDnat) closeDevice(rule);
  }
  rules_.clear();
  // Last on purpose: while the file stands, Check in a second start can still find this process
  // and refuse.
  if (auto s = removePidFile(); !s.ok()) log_.Error(Err{s.error()}, "remove PID");
  log_.Info("cleanup done");
}

std::string Portkeep::Run() {
  if (auto s = checkPidFile(); !s.ok()) return s.error();
  if (auto s = openDatabase(); !s.ok()) return s.error();
  if (auto s = checkDbVersion(); !s.ok()) return s.error();
  auto active = isSnooperActive();
  if (!active.ok()) return active.error();
  if (!active.value()) {
    // A bridge still not watched shows at the first pass, whose address request fails.
    if (auto s = startSnooper(); !s.ok()) log_.Warn(Err{s.error()}, "start snooper", {{"iface", cfg_.NATiface}});
  }
  // Comes after the checks that can end start-up, so those early returns leave no chains of this
  // run behind.
  if (auto s = initializeFirewall(); !s.ok()) return s.error();

  // Zero makes the first pass start at once, yet WaitFor still sees a signal that arrived during
  // start-up. Later rounds wait for the poll interval.
  std::chrono::milliseconds wait{0};
  while (true) {
    if (life_.WaitFor(wait)) {
      cleanup();
      return {};
    }
    if (auto s = doWork(); !s.ok()) {
      cleanup();
      // A pass cut short by a termination signal ends the daemon as the signal does.
      return life_.Ended() ? std::string() : s.error();
    }
    log_.Debug("sleep", {{"duration", cfg_.PollInterval.count()}});
    wait = cfg_.PollInterval;
  }
}

int PortkeepMain(int argc, char** argv) {
  // Writing to a connection the peer has closed then fails with an error instead of killing the
  // process.
  pkg::kit::IgnoreSigpipe();
  // Caught before anything else, so a signal during start-up is never the default death.
  pkg::kit::StopSignals signals{SIGTERM, SIGINT, SIGHUP, SIGQUIT};
  const std::string argv0 = argc > 0 ? argv[0] : "portkeep";
  // With argc 0 there is no program name to skip, and the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = ParseConfig(argv0, args);
  // An int instead of a Config means the program ends here, with that exit status.
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Config& cfg = std::get<Config>(parsed);

  std::cout << ">>> Portkeep does its thing...\n"
            << fmt::format("  Version:\t{}\n", orvek::buildinfo::kVersion)
            << fmt::format("  Build time:\t{}\n", orvek::buildinfo::kBuildTime) << std::flush;

  Portkeep daemon(cfg, argv0, SetupLogging(cfg.LogLevel, cfg.LogJSON, cfg.NoLogColor, cfg.NoLogTime, std::cerr));
  std::thread watcher([&] {
    if (signals.Wait() != 0) daemon.life().End();
  });
  const std::string err = daemon.Run();
  // After a failed start-up or pass no signal may have come and the watcher is still waiting; it
  // has to be released first, or join would block.
  signals.Cancel();
  watcher.join();
  // An empty text means the life was ended, which exits with 0.
  if (!err.empty()) {
    std::cerr << err << "\n" << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace pkg::portkeep
