// The inventory: which running labs and devices there are, their local ports, the labs file.
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <vector>

#include "pkg/kit/log.h"
#include "pkg/riveduda/platform.h"
#include "pkg/riveduda/riveduda.h"

namespace pkg::riveduda {

namespace klog = kit::log;
namespace asio = boost::asio;

namespace {

// Shares the argument with lab ids and titles and is tested first, so a lab with this very title
// cannot be picked by it.
constexpr std::string_view kEnableAll = "--enable-all";

// Runs tasks on a fixed number of threads; tasks may add further tasks. Wait() returns when all
// have ended. The thread count is what bounds the requests in flight, since every task makes at
// most one request at a time.
class TaskGroup {
 public:
  TaskGroup() : pool_(kMaxRequestsInFlight) {}
  // Joins on early exits as well, since tasks hold references to the caller's locals; after Wait()
  // it has nothing left to do.
  ~TaskGroup() { pool_.join(); }
  template <class F>
  void Go(F&& f) {
    // post never runs the task inside this call, so a task can add others without nesting.
    asio::post(pool_, std::forward<F>(f));
  }
  // Work added by running tasks is waited for too. The pool's threads have ended afterwards, so a
  // group serves for one round only.
  void Wait() { pool_.join(); }

 private:
  asio::thread_pool pool_;
};

}  // namespace

// Collects into a separate map, so a failure leaves labs_ as it was. The key counts and node
// definitions may have been renewed by then.
Status Riveduda::getDataFromController(const std::string& arg) {
  LabMap fresh;
  if (Status s = collectFromController(arg, &fresh); !s.ok()) return s;
  labs_ = std::move(fresh);
  return Status::Ok();
}

Status Riveduda::collectFromController(const std::string& arg, LabMap* labs) {
  // 1. Base data.
  Status console_status, vnc_status, defs_status;
  nlohmann::json console_keys, vnc_keys, defs;
  {
    err_ << "get active console keys from controller...\n";
    err_ << "get active VNC keys from controller...\n";
    err_ << "get simplified node definitions from controller...\n";
    err_.flush();
    // Each task writes only its own status and JSON value, and these are read after Wait(), so no
    // lock is needed.
    TaskGroup g;
    g.Go([&] { console_status = doAPIRequest("GET", "keys/console", &console_keys); });
    g.Go([&] { vnc_status = doAPIRequest("GET", "keys/vnc", &vnc_keys); });
    g.Go([&] { defs_status = doAPIRequest("GET", "simplified_node_definitions", &defs); });
    g.Wait();
  }
  // Counts the keys of a reply. Null means none; anything else that is not an object turns the
  // status into a failure, which the loop further down picks up.
  auto count = [](const nlohmann::json& j, Status& s) -> size_t {
    if (!s.ok()) return 0;
    if (j.is_null()) return 0;
    if (!j.is_object()) {
      s = Status::Fail("cannot decode the key list: not a JSON object");
      return 0;
    }
    return j.size();
  };
  console_keys_ = count(console_keys, console_status);
  vnc_keys_ = count(vnc_keys, vnc_status);
  if (defs_status.ok()) {
    try {
      // Built aside and moved in only when every entry has decoded, so one bad definition leaves
      // the former map whole. For a repeated id the last entry wins.
      std::map<std::string, NodeDefinition> by_id;
      if (!defs.is_null()) {
        if (!defs.is_array()) throw std::runtime_error("node definitions are not a JSON list");
        for (const auto& d : defs) {
          NodeDefinition nd = DecodeNodeDefinition(d);
          by_id[nd.id] = nd;
        }
      }
      node_defs_ = std::move(by_id);
    } catch (const std::exception& e) {
      defs_status = Status::Fail(e.what());
    }
  }
  // All failures are logged, but only the first in the order console, VNC, definitions is
  // returned.
  Status first;
  for (Status* s : {&console_status, &vnc_status, &defs_status}) {
    if (s->ok()) continue;
    klog::Error("{}", s->error);
    if (first.ok()) first = *s;
  }
  if (!first.ok()) {
    err_ << "error occured: " << first.error << "\n";
    return first;
  }

  // 2.
  if (!config().populate_all && console_keys_ == 0 && vnc_keys_ == 0)
    return Status::Fail("nothing to do");

  // 3. Labs.
  err_ << "get all the labs from controller...\n";
  nlohmann::json ids_json;
  if (Status s = doAPIRequest("GET", "labs", &ids_json); !s.ok()) return s;
  std::vector<std::string> ids;
  try {
    ids = DecodeIdList(ids_json);
  } catch (const std::exception& e) {
    return Status::Fail(e.what());
  }
  // An empty list is no error by itself, but naming a lab then fails in selectLabs.
  if (ids.empty()) {
    klog::Info("no labs");
    labs->clear();
  } else {
    fetchLabs(ids, *labs);
  }

  // 4. Selection.
  if (!arg.empty())
    if (Status s = selectLabs(arg, *labs); !s.ok()) return s;

  // 5. Nodes.
  err_ << "get all the nodes for the labs from controller...\n";
  // Runs after the selection so that nodes are requested only for the labs that were kept.
  fetchNodes(*labs);

  // 6.
  assignPorts(arg == kEnableAll, *labs);
  return Status::Ok();
}

// Fetches the labs in parallel and keeps those in state STARTED. A lab that cannot be fetched or
// decoded is logged and left out, and the others still count.
void Riveduda::fetchLabs(const std::vector<std::string>& ids, LabMap& labs) {
  LabMap fresh;
  {
    TaskGroup g;
    for (const std::string& id : ids) {
      g.Go([this, &fresh, id] {
        nlohmann::json j;
        if (Status s = doAPIRequest("GET", "labs/" + id, &j); !s.ok()) {
          klog::Error("lab {}: {}", id, s.error);
          return;
        }
        LabDetail lab;
        try {
          lab = DecodeLab(j);
        } catch (const std::exception& e) {
          klog::Error("lab {}: {}", id, e.what());
          return;
        }
        if (lab.state != "STARTED") return;
        // Guards the shared map only; the request and the decoding are done before it, so tasks do
        // not wait on each other's network calls.
        std::lock_guard lock(labs_mu_);
        fresh[id] = std::move(lab);
      });
    }
    g.Wait();
  }
  labs = std::move(fresh);
}

// Enables all labs, or reduces the map to the one whose id or title equals arg. The map is
// unchanged when it returns a failure.
Status Riveduda::selectLabs(const std::string& arg, LabMap& labs) {
  if (arg == kEnableAll) {
    err_ << "init with " << kEnableAll << " flag, enabling all running labs...\n";
    for (auto& [id, lab] : labs) lab.enabled = true;
    return Status::Ok();
  }
  std::vector<std::string> matches;
  for (const auto& [id, lab] : labs)
    if (id == arg || lab.lab_title == arg) matches.push_back(id);
  // A title shared by two labs ends here, as does an arg that is one lab's id and another's title.
  // A lab matching by both counts once.
  if (matches.size() > 1)
    return Status::Fail("provided lab ID/name \"" + arg + "\" is not unique, aborting");
  if (matches.empty())
    return Status::Fail("provided lab ID/name \"" + arg + "\" doesn't exist, aborting");
  // Moved out first, because clear() would destroy it.
  LabDetail chosen = std::move(labs[matches[0]]);
  chosen.enabled = true;
  labs.clear();
  labs.emplace(matches[0], std::move(chosen));
  return Status::Ok();
}

void Riveduda::fetchNodes(LabMap& labs) {
  TaskGroup g;
  // Lab records stay where they are while the tasks run: only their node maps change, each
  // under the lab map's lock.
  for (auto& [lab_id, lab] : labs) {
    if (lab.state != "STARTED") continue;
    err_ << "get nodes for lab " << lab.lab_title << " from controller...\n";
    lab.nodes.clear();
    LabDetail* lab_ptr = &lab;
    // The lab's task captures the group by reference in order to add one task per node to it.
    g.Go([this, &g, lab_ptr, lab_id = lab_id] {
      nlohmann::json j;
      std::vector<std::string> node_ids;
      if (Status s = doAPIRequest("GET", "labs/" + lab_id + "/nodes", &j); !s.ok()) {
        klog::Error("nodes of lab {}: {}", lab_id, s.error);
        return;
      }
      try {
        node_ids = DecodeIdList(j);
      } catch (const std::exception& e) {
        klog::Error("nodes of lab {}: {}", lab_id, e.what());
        return;
      }
      for (const std::string& node_id : node_ids) {
        // Queued and not waited for: a task that waited for its nodes would occupy a thread they
        // need. The Wait() at the end covers them.
        g.Go([this, lab_ptr, lab_id, node_id] {
          nlohmann::json nj;
          SimplifiedNode node;
          Status s = doAPIRequest("GET", "labs/" + lab_id + "/nodes/" + node_id + "?simplified=true", &nj);
          if (s.ok()) {
            try {
              node = DecodeSimplifiedNode(nj);
            } catch (const std::exception& e) {
              s = Status::Fail(e.what());
            }
          }
          if (!s.ok()) {
            // The reason appears only at verbosity 2; the warning names just the node.
            KLOG_V(2, "node {}: {}", node_id, s.error);
            klog::Warning("no node details for node {}", node_id);
            return;
          }
          // Without populate_all, nodes that are not running are dropped here and never reach the
          // labs file.
          if (!config().populate_all && !IsRunningNodeState(node.state)) return;
          auto def = node_defs_.find(node.node_definition);
          // A node needs a known definition with VNC or a serial line, or there would be nothing
          // to connect to. The tasks share node_defs_ without a lock because it is only read
          // during this phase.
          if (def == node_defs_.end() || (!def->second.has_vnc && !def->second.HasSerial())) return;
          NodeInfo info;
          info.label = node.label;
          info.id = node_id;
          // Comes after the label was copied, since the move empties node.
          info.detail = std::move(node);
          std::lock_guard lock(labs_mu_);
          lab_ptr->nodes[node_id] = std::move(info);
        });
      }
    });
  }
  g.Wait();
}

// Numbers ports by lab title, then node label, so the result does not depend on the order in which
// requests finished. Console and VNC ports are counted separately.
void Riveduda::assignPorts(bool enable_all, LabMap& labs) {
  const Config cfg = config();
  int64_t console = last_console_port_;
  int64_t vnc = last_vnc_port_;
  std::vector<LabDetail*> order;
  for (auto& [id, lab] : labs) order.push_back(&lab);
  std::stable_sort(order.begin(), order.end(),
                   [](const LabDetail* a, const LabDetail* b) { return a->lab_title < b->lab_title; });
  for (LabDetail* lab : order) {
    // Without enable_all each lab starts again at the configured ports. If a lab takes 9000 to
    // 9002, the next begins at 9000; with enable_all it goes on at 9003.
    if (!enable_all) {
      console = cfg.console_start_port;
      vnc = cfg.vnc_start_port;
    }
    if (lab->state != "STARTED") continue;
    std::vector<NodeInfo*> nodes;
    for (auto& [id, node] : lab->nodes) {
      node.id = id;
      nodes.push_back(&node);
    }
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const NodeInfo* a, const NodeInfo* b) { return a->label < b->label; });
    for (NodeInfo* node : nodes) {
      const bool running = node->detail && IsRunningNodeState(node->detail->state);
      // A skipped node uses up no port, so the numbering has no gaps.
      if (!running && !cfg.populate_all) continue;
      NodeDefinition def;
      if (node->detail)
        if (auto it = node_defs_.find(node->detail->node_definition); it != node_defs_.end())
          def = it->second;
      if (def.serial_ports > 0) {
        int64_t lines = cfg.populate_all ? def.serial_ports : 1;
        if (lines > kSerialLines) {
          // Only eight lines have names of their own; more would repeat "serial0".
          klog::Warning("node {} has {} serial ports, listing the first {}", node->label,
                        def.serial_ports, kSerialLines);
          lines = kSerialLines;
        }
        for (int64_t line = 0; line < lines; ++line) {
          node->devices.push_back({.kind = static_cast<int>(line),
                                   .listen_port = console++,
                                   .enabled = line == 0 && running});
        }
      }
      if (def.has_vnc) node->devices.push_back({.kind = kVncDevice, .listen_port = vnc++, .enabled = running});
    }
    // Stored after each lab so that a later pass with enable_all continues from here.
    last_console_port_ = console;
    last_vnc_port_ = vnc;
  }
}

// Progress and the "Result" echo go to err_, so with use_stdout_ set this method writes nothing
// but the YAML document to out_.
Status Riveduda::writeLabConfig() {
  const std::string doc = LabsYaml(labs_);
  if (use_stdout_) {
    out_ << doc;
    out_.flush();
    return Status::Ok();
  }
  if (std::string e = platform::WriteFile(config().lab_config_name, doc); !e.empty()) {
    klog::Error("{}", e);
    return Status::Fail(e);
  }
  if (klog::V(2)) err_ << "Result:\n-------\n" << doc;
  err_ << "lab file written.\n";
  return Status::Ok();
}

// A file that cannot be opened clears labs_, while one that does not decode leaves the former map
// in place. Both return a failure, so callers that treat them differently must check the file
// themselves.
Status Riveduda::loadLabsFromDisk() {
  const std::string file = config().lab_config_name;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (!in) {
    labs_.clear();
    const std::string e = "open " + file + ": cannot read the file";
    klog::Warning("{}", e);
    return Status::Fail(e);
  }
  text << in.rdbuf();
  try {
    labs_ = DecodeLabsYaml(text.str());
  } catch (const std::exception& e) {
    klog::Error("{}", e.what());
    return Status::Fail(e.what());
  }
  return Status::Ok();
}

// Returns the exit code. When collecting fails nothing is written, so an existing labs file stays
// as it is.
int Riveduda::Init(const std::string& arg) {
  if (Status s = getDataFromController(arg); !s.ok()) {
    err_ << s.error << "\n";
    return 1;
  }
  return writeLabConfig().ok() ? 0 : 1;
}

}  // namespace pkg::riveduda
