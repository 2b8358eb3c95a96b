#pragma once
// The one state record of hatchway: configuration, controller client, lab map and the last
// ports handed out. Every command works on it.
//
//   Riveduda r("config.yaml", "labs.yaml", build_text, env, std::cerr);
//   if (r.NoPasswordProvided()) ...
//   int status = r.Init("--enable-all");
//
// Concurrency: the controller client is safe to call from several threads; the token lives
// under the state lock, and a burst of refused requests logs in once. No lock is held across a
// controller request, so a slow controller holds up only its own callers. The configuration
// has a lock of its own and is handed out as a copy, so that a request in flight keeps the
// record it started with while the local API changes it. The inventory builds a lab map of its
// own (under its own lock) and the lab map is replaced only when it is complete.
#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/riveduda/config.h"
#include "pkg/riveduda/listener.h"
#include "pkg/riveduda/model.h"
#include "pkg/riveduda/transport.h"

namespace pkg::riveduda {

// Requests the inventory keeps in flight at most.
inline constexpr int kMaxRequestsInFlight = 8;

// An operation's outcome: empty error on success.
struct [[nodiscard]] Status {
  std::string error;
  bool ok() const { return error.empty(); }
  static Status Ok() { return {}; }
  static Status Fail(std::string e) { return {std::move(e)}; }
};

struct SysInfo {
  std::string version;
  Status status;
};

// A failure listed in a request status: code "201".."207" for device control.
struct RequestError {
  std::string code;
  std::string message;
  std::string details;
  bool operator==(const RequestError&) const = default;
};

struct RequestStatus {
  std::string request_id;
  std::vector<RequestError> errors;
  int status = 0;
};

using TransportFactory = std::function<std::unique_ptr<Transport>(const TransportOptions&)>;

class Riveduda {
 public:
  // Reads the configuration file (defaults when it cannot be read), sets lab_config_name to
  // labs_file, applies the environment and sets the last ports to the start ports.
  // Messages the user sees go to `err`, the labs document with -stdout to `out`.
  Riveduda(std::string config_file, std::string labs_file, std::string build_text,
           const EnvLookup& env, std::ostream& out, std::ostream& err);
  ~Riveduda();

  // Flag effects (only for flags given on the command line).
  void DisableTLSVerify(bool v);
  void ExtraLF(bool v);
  void ListenAddress(const std::string& v);
  void UIServerPort(int64_t v);
  void UseStdout(bool v);

  bool NoPasswordProvided() const { return config().password.empty(); }
  // `config`: writes the commented configuration file. Returns false when it cannot be written.
  bool WriteConfig(const std::string& file);
  // `init`: builds the lab map from the controller and writes the labs file; exit status.
  int Init(const std::string& arg);

  // Controller client.
  Status getAuthToken();
  Status doAPIRequest(const std::string& method, const std::string& path, nlohmann::json* target,
                      const std::string& body = {});
  Status getAccessKey(int kind, const std::string& lab_id, const std::string& node_id,
                      std::string* key);
  SysInfo sysInfo();
  // The bearer token of the last login (empty before it); the bridges send it on every dial.
  std::string CurrentToken() { return token(); }
  // Drops the HTTP client so that the next request builds one with the current verify_tls.
  void SetVerifyTLS(bool v);
  // Takes a changed configuration (the local API): the HTTP client is dropped when verify_tls
  // changed, and the token is emptied so that the next request logs in with what is new.
  void UpdateConfig(const Config& c);

  // Inventory and labs file.
  Status getDataFromController(const std::string& arg);
  // The same inventory into `labs`, leaving the lab map as it is; one at a time.
  Status collectFromController(const std::string& arg, LabMap* labs);
  Status writeLabConfig();
  Status loadLabsFromDisk();

  // Device control. `status` may be null; every failure is logged either way.
  void startStopDevice(const std::string& lab_id, const std::string& node_id, int kind,
                       int64_t port, bool start, RequestStatus* status);
  void startStopNode(const std::string& lab_id, const std::string& node_id, bool start,
                     RequestStatus* status);
  void startStopLab(const std::string& lab_id, bool start, RequestStatus* status);
  void startStopAll(bool start, RequestStatus* status);
  // Sets every device's `running` from the running-devices map; a lab with a running device is
  // enabled unless `keep_lab_flags` (a map the user posted: its switches stand).
  void syncAllDevices(bool keep_lab_flags = false);
  // Stops every running device whose lab, node or device the lab map no longer lists (a posted
  // map, a loaded file or a refresh dropped it): no later call could name it to stop it.
  // Returns their paths.
  std::vector<std::string> stopUnlistedDevices();
  // The lab map as device control leaves it between steps, each lab's `id` set to its key.
  LabMap LabsSnapshot();
  // The paths "lab/node/device" of the running devices.
  std::vector<std::string> RunningDevices();
  // How each accepted client is served (the console or screen bridge); set before starting.
  void SetBridgeStarter(std::function<BridgeStarter(int kind, std::string key, std::string path)> f);
  // `run`: the table of started devices on `out`, each failed start on `err`; status 0, or 1
  // when the labs file does not decode or no enabled device started while some failed. When
  // `serve` is set and a device runs, waits until `stop_requested` returns true.
  int Run(bool serve, const std::function<bool()>& stop_requested);

  // A copy: the local API may change the configuration at any time.
  Config config() const;
  const std::string& config_file() const { return config_file_; }
  const std::string& build_text() const { return build_text_; }
  const LabMap& labs() const { return labs_; }
  LabMap& mutable_labs() { return labs_; }
  const std::map<std::string, NodeDefinition>& node_definitions() const { return node_defs_; }
  int64_t last_console_port() const { return last_console_port_; }
  int64_t last_vnc_port() const { return last_vnc_port_; }

  // How the controller client is made (MakeHttpTransport in the program); it gets the options
  // a client is built with. Set before the first request.
  void SetTransportFactory(TransportFactory f);
  // Test hook: a shorter total limit per request.
  void SetRequestLimit(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<Transport> client();
  std::string token();
  void assignPorts(bool enable_all, LabMap& labs);
  Status selectLabs(const std::string& arg, LabMap& labs);
  void fetchLabs(const std::vector<std::string>& ids, LabMap& labs);
  void fetchNodes(LabMap& labs);

  mutable std::mutex config_mu_;  // the configuration only; never held across anything else
  Config config_;
  uint64_t config_generation_ = 0;  // counts UpdateConfig calls, under state_mu_
  std::string config_file_;
  std::string build_text_;
  std::ostream& out_;
  std::ostream& err_;
  bool use_stdout_ = false;

  // State lock: the token. Logins take the login lock, so a burst of refused requests logs in
  // once, and go to the controller without the state lock. The client has its own lock.
  std::mutex login_mu_;
  std::mutex state_mu_;
  std::string token_;
  std::mutex client_mu_;
  std::shared_ptr<Transport> client_;
  TransportFactory factory_;
  std::chrono::milliseconds request_limit_{std::chrono::seconds(15)};

  // Device lock: the running-devices map, the paths being started, and the device fields of
  // the lab map that device control writes. Held for one step at a time, never across a
  // controller request (which takes the state lock for the token).
  std::mutex device_mu_;
  std::map<std::string, std::shared_ptr<ProcControl>> running_;
  std::map<std::string, bool> starting_;
  std::unique_ptr<ListenerPool> pool_;
  std::function<BridgeStarter(int, std::string, std::string)> bridge_factory_;
  ListenerPool& pool();

  std::mutex labs_mu_;  // the lab map and each lab's node map while the inventory fills them
  LabMap labs_;
  std::map<std::string, NodeDefinition> node_defs_;
  size_t console_keys_ = 0;
  size_t vnc_keys_ = 0;
  int64_t last_console_port_ = 0;
  int64_t last_vnc_port_ = 0;
};

}  // namespace pkg::riveduda
