/*
 * Builds the configuration, lets flags change it, and sends authenticated requests to the
 * controller. getAccessKey and sysInfo go through doAPIRequest, which takes the transport from
 * client() and the token from token(), and calls getAuthToken after a 401. The transport is built
 * on first use and then shared, so a change to its options reaches requests only once client_ is
 * dropped. A transport factory has to be set before the first request.
 */
#include "pkg/riveduda/riveduda.h"

#include <ostream>
#include <stdexcept>

#include "pkg/kit/log.h"

namespace pkg::riveduda {

namespace klog = kit::log;

Riveduda::Riveduda(std::string config_file, std::string labs_file, std::string build_text,
                   const EnvLookup& env, std::ostream& out, std::ostream& err)
    : config_file_(std::move(config_file)), build_text_(std::move(build_text)), out_(out), err_(err) {
  // Reads the member, because the parameter of nearly the same name has already been moved from.
  LoadedConfig loaded = LoadConfigFile(config_file_);
  if (!loaded.error.empty()) KLOG_V(2, "{}, using defaults", loaded.error);
  config_ = std::move(loaded.config);
  if (klog::V(2)) {
    err_ << "Configuration:\n--------------\n" << ConfigYaml(config_);
    err_.flush();
  }
  // Set after the file is loaded, so labs_file replaces whatever name the file gave; the
  // environment is then applied over both.
  config_.lab_config_name = std::move(labs_file);
  ApplyEnvironment(config_, env);
  // Taken after the environment, so that numbering begins from the final start ports.
  last_console_port_ = config_.console_start_port;
  last_vnc_port_ = config_.vnc_start_port;
}

Riveduda::~Riveduda() {
  std::map<std::string, std::shared_ptr<ProcControl>> running;
  {
    // The map is emptied under the lock but closed outside it, so closing listeners does not hold
    // up a thread waiting for device_mu_.
    std::lock_guard lk(device_mu_);
    running.swap(running_);
  }
  for (auto& [path, pc] : running) pc->Close();
  // The listeners go before the context they were made on.
  running.clear();
  pool_.reset();
}

// Works one way: false prints the line but keeps the configured value. client_ is left alone, so
// this has to run before the first request builds the transport; SetVerifyTLS is the call for
// later changes.
void Riveduda::DisableTLSVerify(bool v) {
  err_ << "overriding TLS verify: " << (v ? "true" : "false") << "\n";
  if (v) config_.verify_tls = false;
}

void Riveduda::ExtraLF(bool v) {
  err_ << "overriding ExtraLF setting: " << (v ? "true" : "false") << "\n";
  if (v) config_.extra_lf = true;
}

void Riveduda::ListenAddress(const std::string& v) {
  err_ << "overriding listen address: " << v << "\n";
  config_.listen_address = v;
}

void Riveduda::UIServerPort(int64_t v) {
  err_ << "overriding local UI port: " << v << "\n";
  config_.ui_server_port = v;
}

void Riveduda::UseStdout(bool v) {
  if (!v) return;
  err_ << "writing to stdout\n";
  use_stdout_ = true;
}

// Passes on config_ as it stands, with the environment and any flag overrides made so far. An
// empty string from WriteConfigFile means success.
bool Riveduda::WriteConfig(const std::string& file) {
  if (std::string e = WriteConfigFile(file, config_); !e.empty()) {
    klog::Error("{}", e);
    return false;
  }
  err_ << "default config written to " << file << "\n";
  return true;
}

void Riveduda::SetTransportFactory(TransportFactory f) {
  std::lock_guard lock(client_mu_);
  factory_ = std::move(f);
  client_.reset();
}

// A request in flight holds its own shared_ptr and finishes on the old transport with the old
// limit.
void Riveduda::SetRequestLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(client_mu_);
  request_limit_ = limit;
  client_.reset();
}

void Riveduda::SetVerifyTLS(bool v) {
  std::lock_guard lock(client_mu_);
  config_.verify_tls = v;
  client_.reset();
}

void Riveduda::UpdateConfig(const Config& c) {
  {
    std::lock_guard lock(client_mu_);
    // Compared before the assignment below, since afterwards the two values would be equal. A new
    // controller address needs no new transport, because the URL is put together for each request.
    if (c.verify_tls != config_.verify_tls) client_.reset();
    config_ = c;
  }
  // Taken only after client_mu_ is released. getAuthToken takes client_mu_ while it holds
  // state_mu_, so nesting them the other way round here could deadlock.
  std::lock_guard lock(state_mu_);
  token_.clear();
}

// Throws std::logic_error when no factory is set; neither doAPIRequest nor getAuthToken catches
// it. The factory runs under the lock, so threads that arrive together share one transport.
std::shared_ptr<Transport> Riveduda::client() {
  std::lock_guard lock(client_mu_);
  if (!client_) {
    if (!factory_) throw std::logic_error("hatchway has no controller transport");
    TransportOptions o;
    o.verify_tls = config_.verify_tls;
    o.total_limit = request_limit_;
    client_ = factory_(o);
  }
  return client_;
}

std::string Riveduda::token() {
  std::lock_guard lock(state_mu_);
  return token_;
}

Status Riveduda::getAuthToken() {
  std::lock_guard lock(state_mu_);
  // A held token is not checked against the controller; doAPIRequest empties a refused one first,
  // or this would return without logging in.
  if (!token_.empty()) {
    KLOG_V(2, "already authenticated");
    return Status::Ok();
  }
  KLOG_V(2, "authenticating...");
  const std::string url = config_.controller + "/api/v0/authenticate";
  KLOG_V(2, "Auth URL: {}", url);
  // Dumped with the replace handler because a user name or password that is not valid UTF-8 would
  // otherwise make dump() throw, outside the try below.
  nlohmann::json body = nlohmann::json::object();
  body["username"] = config_.username;
  body["password"] = config_.password;
  TransportRequest req{.method = "POST",
                       .url = url,
                       .headers = {{"Content-Type", "application/json"}},
                       .body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  TransportReply reply = client()->Do(req);
  if (!reply.ok()) return Status::Fail(reply.error);
  if (reply.status != 200) return Status::Fail("can't get auth token");
  try {
    nlohmann::json j = nlohmann::json::parse(reply.body);
    if (!j.is_string()) return Status::Fail("cannot decode the auth token: not a JSON string");
    token_ = j.get<std::string>();
  } catch (const std::exception& e) {
    return Status::Fail(std::string("cannot decode the auth token: ") + e.what());
  }
  return Status::Ok();
}

Status Riveduda::doAPIRequest(const std::string& method, const std::string& path,
                              nlohmann::json* target, const std::string& body) {
  TransportReply reply;
  // With no token yet, the first attempt sends an empty bearer value; a 401 then leads to a login
  // and the second attempt carries the new token. Headers are rebuilt each time round for that
  // reason.
  for (int attempt = 0; attempt < 2; ++attempt) {
    TransportRequest req{.method = method,
                         .url = config_.controller + "/api/v0/" + path,
                         .headers = {{"Authorization", "Bearer " + token()}},
                         .body = body};
    KLOG_V(3, "request: {} {}", method, path);
    reply = client()->Do(req);
    if (!reply.ok()) {
      klog::Error("{}", reply.error);
      return Status::Fail(reply.error);
    }
    KLOG_V(2, "code: {}", reply.status_line);
    if (reply.status == 200) {
      try {
        // Parsed even when target is null, so a 200 whose body is not JSON still fails. The target
        // is written only after the parse succeeds.
        nlohmann::json j = nlohmann::json::parse(reply.body);
        if (target) *target = std::move(j);
        return Status::Ok();
      } catch (const std::exception& e) {
        return Status::Fail(e.what());
      }
    }
    // Only a 401 on the first attempt is worth a login; a second 401 ends the loop, so a token
    // that keeps being refused cannot make it run on.
    if (reply.status != 401 || attempt == 1) break;
    {
      // Empty the token only when it is still the one that was refused: another task may have
      // logged in meanwhile, and then its token is used as it is.
      std::lock_guard lock(state_mu_);
      if (req.headers[0].second == "Bearer " + token_) token_.clear();
    }
    if (!getAuthToken().ok()) break;
  }
  return Status::Fail(reply.body);
}

Status Riveduda::getAccessKey(int kind, const std::string& lab_id, const std::string& node_id,
                              std::string* key) {
  std::string path = "labs/" + lab_id + "/nodes/" + node_id + "/keys/";
  if (kind == kVncDevice) {
    path += "vnc";
  } else {
    // The kind doubles as the line number: kind 0 asks for "console?line=0".
    path += "console?line=" + std::to_string(kind);
  }
  nlohmann::json j;
  if (Status s = doAPIRequest("GET", path, &j); !s.ok()) return s;
  if (!j.is_string()) return Status::Fail("cannot decode the access key: not a JSON string");
  *key = j.get<std::string>();
  return Status::Ok();
}

SysInfo Riveduda::sysInfo() {
  nlohmann::json j;
  if (Status s = doAPIRequest("GET", "system_information", &j); !s.ok())
    return {"unkown", std::move(s)};
  std::string v;
  // A reply without a string "version" leaves v empty, which ends below as an empty version with
  // an Ok status.
  if (j.is_object() && j.contains("version") && j["version"].is_string()) v = j["version"].get<std::string>();
  const auto first = v.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {"", Status::Ok()};
  const auto last = v.find_last_not_of(" \t\r\n\v\f");
  // Both ends are inclusive, hence the + 1: for " 2.1\n" first is 1 and last is 3, which gives
  // three characters, "2.1".
  return {v.substr(first, last - first + 1), Status::Ok()};
}

}  // namespace pkg::riveduda
