// Loading, committing and creating in the controller database, against the floor of reading every
// row of the same file through the bare SQLite C API.
//
// The file holds 1,000 labs of 20 nodes, 100 interfaces and 50 links each (20,000 nodes, 100,000
// interfaces, 50,000 links); it is built once under $TMPDIR and reused. BM_LoadGraph reports the
// load against the floor measured just before in the same run (x_floor, heap already grown by
// earlier iterations), and the same pair measured in fresh processes (cold_x_floor: this program
// started again with --rss-probe / --floor-probe), with the load's peak RSS.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "orvek_core/db/db_handler.h"
#include "orvek_core/db/migrations.h"

namespace m = orvek_core::models;
namespace db = orvek_core::db;

namespace {

// Times a graph load, a one-field commit and the creation of a large lab on one SQLite file. A
// normal start of main makes the fixture ready, which sets g_path, and then runs the benchmarks in
// the order they are registered. The floor benchmark has to come before the load benchmark,
// because it leaves its mean in g_floor_ms for the ratio. For the cold numbers the load benchmark
// starts the program again, and main's probe branches print what it then parses.
constexpr int kLabs = 1000, kNodesPerLab = 20, kIfacesPerNode = 5, kLinksPerLab = 50;

std::string g_path;
// Stays 0 when a filter leaves the floor benchmark out; x_floor is then reported as 0 instead of
// dividing by it.
double g_floor_ms = 0;

std::string fixture_path() {
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path dir = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / "orvek-db-bench";
  std::filesystem::create_directories(dir);
  // db::head_version() is part of the name, so a change of it leads to a new file rather than to
  // reuse of the old one.
  return (dir / ("controller-" + std::string(db::head_version()) + ".db")).string();
}

void build_fixture(const std::string& path) {
  // The -wal and -shm files must go with the database, since SQLite could otherwise take a
  // leftover log as belonging to the new file.
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  db::DbHandler h(path, db::GraphOptions{.synchronous_full = false});
  db::Session s = h.db_session_cls()();
  auto owner = m::make<m::BuiltinUser>();
  owner->set_username("bench");
  // Only the owner is added by hand. Labs hang on it, and nodes, interfaces and links on their
  // lab, through the setters called before the single commit.
  s.add(owner);
  for (int l = 0; l < kLabs; ++l) {
    auto lab = m::make<m::Lab>();
    lab->set_title("lab " + std::to_string(l));
    lab->set_owner(owner);
    std::vector<std::shared_ptr<m::Interface>> ifaces;
    for (int n = 0; n < kNodesPerLab; ++n) {
      auto node = m::make<m::Node>();
      node->set_label("node-" + std::to_string(n));
      node->set_node_definition("router");
      node->set_x(n * 10);
      node->set_lab(lab);
      for (int i = 0; i < kIfacesPerNode; ++i) {
        auto iface = m::make<m::Interface>();
        iface->set_label("eth" + std::to_string(i));
        iface->set_slot(i);
        iface->set_lab(lab);
        iface->set_node(node);
        ifaces.push_back(iface);
      }
    }
    for (int k = 0; k < kLinksPerLab; ++k) {
      auto link = m::make<m::Link>();
      link->set_lab(lab);
      // Link k joins interfaces 2k and 2k+1, so the 50 links use up the lab's 100 interfaces once
      // each: link 0 takes 0 and 1, link 49 takes 98 and 99.
      link->set_interface_a(ifaces[static_cast<std::size_t>(2 * k)]);
      link->set_interface_b(ifaces[static_cast<std::size_t>(2 * k + 1)]);
      link->set_link_capture_key(m::new_uuid());
    }
  }
  s.commit();
  // Moves the logged pages into the main file and cuts the log to zero length, so later opens do
  // not start with a long log to read through.
  h.graph().connection().exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void ensure_fixture() {
  g_path = fixture_path();
  // The file is reused only if it opens and holds exactly 20,000 nodes and 50,000 links. An
  // exception on the way, such as for a missing table, leaves this false and leads to a rebuild.
  bool ok = false;
  if (std::filesystem::exists(g_path)) {
    try {
      db::Connection c(g_path, SQLITE_OPEN_READONLY);
      db::Statement st = c.prepare("SELECT (SELECT count(*) FROM node), (SELECT count(*) FROM link)");
      ok = st.step() && st.column_int(0) == kLabs * kNodesPerLab && st.column_int(1) == kLabs * kLinksPerLab;
    } catch (const std::exception&) {
    }
  }
  if (!ok) build_fixture(g_path);
}

// Every row of every table, each column read as its stored type, into nothing.
void read_all_rows(const std::string& path) {
  // The connection is opened anew on each call, so the floor includes opening the file, as the
  // timed graph load does.
  db::Connection c(path, SQLITE_OPEN_READONLY);
  for (const m::TableDesc* t : m::all_tables()) {
    // Rowid order is the order of the table's own b-tree, so SQLite needs no sort step.
    db::Statement st = c.prepare("SELECT * FROM \"" + t->name + "\" ORDER BY rowid");
    sqlite3_stmt* s = st.get();
    const int n = sqlite3_column_count(s);
    while (sqlite3_step(s) == SQLITE_ROW) {
      for (int i = 0; i < n; ++i) {
        // The type is asked for before any value is fetched, because fetching as another type
        // would make SQLite convert it and add to the floor.
        switch (sqlite3_column_type(s, i)) {
          case SQLITE_INTEGER:
            benchmark::DoNotOptimize(sqlite3_column_int64(s, i));
            break;
          case SQLITE_FLOAT:
            benchmark::DoNotOptimize(sqlite3_column_double(s, i));
            break;
          case SQLITE_NULL:
            break;
          default: {
            // Text is fetched before its size: sqlite3_column_bytes then gives the length of the
            // form just fetched.
            const unsigned char* p = sqlite3_column_text(s, i);
            benchmark::DoNotOptimize(p);
            benchmark::DoNotOptimize(sqlite3_column_bytes(s, i));
          }
        }
      }
    }
  }
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_FloorReadAllRows(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    read_all_rows(g_path);
    total += ms_since(t0);
  }
  g_floor_ms = total / static_cast<double>(state.iterations());
}

// Runs this program again with `mode` in a fresh process and reads the numbers it prints.
std::vector<double> probe(const char* mode) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    // The fixture path is passed along because the child's main returns from its probe branch
    // before ensure_fixture would set g_path.
    execl("/proc/self/exe", "db_bench", mode, g_path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must give up its own write end, or the read loop would never see end of file after
  // the child exits.
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<double> values;
  std::size_t pos = 0;
  // stod skips leading blanks and tells how far it got. For "81920 412.500\n" it uses 5
  // characters, then 8, and the lone newline left over throws, which ends the loop.
  while (pos < out.size()) {
    std::size_t used = 0;
    try {
      values.push_back(std::stod(out.substr(pos), &used));
    } catch (const std::exception&) {
      break;
    }
    pos += used;
  }
  return values;
}

void BM_LoadGraph(benchmark::State& state) {
  double total = 0;
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto g = std::make_unique<db::Graph>(g_path);
    total += ms_since(t0);
    nodes = g->count(m::Node::static_table());
    // Teardown is kept out of the framework's time; load_ms is already free of it, as total was
    // updated before the count.
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  const double load_ms = total / static_cast<double>(state.iterations());
  state.counters["load_ms"] = load_ms;
  state.counters["floor_ms"] = g_floor_ms;
  state.counters["x_floor"] = g_floor_ms > 0 ? load_ms / g_floor_ms : 0;
  state.counters["nodes"] = static_cast<double>(nodes);
  // The same in fresh processes: the load's peak RSS, and both times with a cold heap.
  auto load = probe("--rss-probe");
  auto floor = probe("--floor-probe");
  // A child that could not start prints nothing and gives an empty list; the cold counters are
  // then left out.
  if (load.size() == 2 && floor.size() == 1) {
    // Linux gives ru_maxrss in KiB, so 81920 becomes 80 MiB.
    state.counters["peak_rss_MiB"] = load[0] / 1024.0;
    state.counters["cold_load_ms"] = load[1];
    state.counters["cold_floor_ms"] = floor[0];
    state.counters["cold_x_floor"] = load[1] / floor[0];
  }
}

void BM_CommitOneChangedField(benchmark::State& state) {
  db::Graph g(g_path, db::GraphOptions{.synchronous_full = state.range(0) != 0});
  std::shared_ptr<m::Node> node;
  {
    db::Session s(g);
    // The index lies within the fixture's 20,000 nodes, and the shared pointer keeps the node
    // after this session ends.
    node = s.all<m::Node>().at(12345);
  }
  int i = 0;
  for (auto _ : state) {
    db::Session s(g);
    // The counter makes each label differ from the one before, so every commit has a change to
    // write. Labels in the reused file change, but not the row counts that ensure_fixture checks.
    node->set_label("label " + std::to_string(++i));
    s.commit();
  }
}

void BM_CreateLabOf1000Nodes(benchmark::State& state) {
  db::Graph g(g_path);
  for (auto _ : state) {
    db::Session s(g);
    auto lab = m::make<m::Lab>();
    lab->set_title("big");
    s.add(lab);
    std::vector<std::shared_ptr<m::Interface>> ifaces;
    ifaces.reserve(4000);
    for (int n = 0; n < 1000; ++n) {
      auto node = m::make<m::Node>();
      node->set_label("n" + std::to_string(n));
      node->set_node_definition("router");
      node->set_lab(lab);
      for (int k = 0; k < 4; ++k) {
        auto iface = m::make<m::Interface>();
        iface->set_label("eth" + std::to_string(k));
        iface->set_slot(k);
        iface->set_lab(lab);
        iface->set_node(node);
        ifaces.push_back(iface);
      }
    }
    for (int k = 0; k < 1500; ++k) {
      auto link = m::make<m::Link>();
      link->set_lab(lab);
      // The 1,500 links take interfaces 0 to 2999 of the 4,000, so the last 1,000 stay unlinked.
      link->set_interface_a(ifaces[static_cast<std::size_t>(2 * k)]);
      link->set_interface_b(ifaces[static_cast<std::size_t>(2 * k + 1)]);
    }
    s.commit();
    state.PauseTiming();
    // The lab is removed with the clock stopped, so the timing covers building the objects and the
    // first commit only.
    s.delete_(*lab);
    s.commit();
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_FloorReadAllRows)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadGraph)->Unit(benchmark::kMillisecond)->Iterations(5);
// Argument 1 runs with synchronous_full set, argument 0 without it.
BENCHMARK(BM_CommitOneChangedField)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_CreateLabOf1000Nodes)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--rss-probe") == 0) {
    auto t0 = std::chrono::steady_clock::now();
    db::Graph g(argv[2]);
    const double ms = ms_since(t0);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("%ld %.3f\n", ru.ru_maxrss, ms);
    // _exit does not flush stdio, and output to a pipe is buffered, so without this the parent
    // would read nothing.
    std::fflush(stdout);
    _exit(0);  // the graph's teardown is not part of the probe
  }
  if (argc == 3 && std::strcmp(argv[1], "--floor-probe") == 0) {
    auto t0 = std::chrono::steady_clock::now();
    read_all_rows(argv[2]);
    std::printf("%.3f\n", ms_since(t0));
    return 0;
  }
  // Must precede the benchmarks, which all open g_path.
  ensure_fixture();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
