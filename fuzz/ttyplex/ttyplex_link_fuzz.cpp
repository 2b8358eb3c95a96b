// What peers send ttyplex: dispatcher-link messages (a console key, then console input) into the
// registry's input queues, and query strings of the driver's HTTP API. The first byte picks
// the kind; a link message may borrow a registered key so that the queue paths are reached.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/kit/log.h"
#include "pkg/net/router.h"
#include "pkg/ttyplex/api.h"
#include "pkg/ttyplex/testing/fake_libvirt.h"
#include "pkg/ttyplex/ttyplex.h"

namespace {

using pkg::kit::Uuid;
using pkg::ttyplex::MuxDriver;

const Uuid kQueuedKey = *Uuid::Parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
const Uuid kClosedKey = *Uuid::Parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");
const Uuid kNodeId = *Uuid::Parse("16fd2706-8baf-433b-82eb-8c7fada847da");

struct LinkFuzzWorld {
  LinkFuzzWorld() {
    pkg::kit::log::SetVerbosity(0);
    pkg::ttyplex::TtyplexDeps deps;
    deps.libvirt = std::make_shared<pkg::ttyplex::testing::FakeLibvirt>();
    deps.controlThreads = 1;
    t = pkg::ttyplex::Ttyplex::NewTtyplex("/nonexistent/ttyplex-fuzz.yml", "", "", std::move(deps));
    pkg::ttyplex::newRouter(*t, router);
    router.SetRequestLogger({});
    queued = t->registerConsole(MuxDriver::kKVM, 0, kNodeId, kQueuedKey);
    t->registerConsole(MuxDriver::kKVM, 1, kNodeId, kClosedKey);
    ResetQueue();
  }
  // A fresh queue now and then, so that both room and a full queue are reached.
  void ResetQueue() {
    std::lock_guard lk(queued->mu);
    if (!queued->pipe || queued->pipe->queued() > pkg::ttyplex::InputPipe::kRoom / 2) {
      if (queued->pipe) queued->pipe->CloseRead();
      queued->pipe = std::make_shared<pkg::ttyplex::InputPipe>(t->io().get_executor());
    }
  }
  // Removes what an API call registered; the two fixed keys stay.
  void Forget() {
    for (const auto& s : t->consoleGetAllKeys()) {
      auto k = *Uuid::Parse(s.Key);
      if (k != kQueuedKey && k != kClosedKey) t->removeDevice(k);
    }
    for (const auto& a : t->vncGetAllKeys()) t->removeDevice(*Uuid::Parse(a.Key));
    // A stop or an unregister may have removed a fixed key: put it back.
    if (t->lookupDevice(kQueuedKey) != queued) {
      queued = t->registerConsole(MuxDriver::kKVM, 0, kNodeId, kQueuedKey);
      ResetQueue();
    }
    t->registerConsole(MuxDriver::kKVM, 1, kNodeId, kClosedKey);
  }
  std::unique_ptr<pkg::ttyplex::Ttyplex> t;
  pkg::net::Router router;
  std::shared_ptr<pkg::ttyplex::SocketMux> queued;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static LinkFuzzWorld w;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode < 128) {
    w.ResetQueue();
    std::string message;
    if (mode % 3 == 0) message.assign(reinterpret_cast<const char*>(kQueuedKey.bytes().data()), 16);
    if (mode % 3 == 1) message.assign(reinterpret_cast<const char*>(kClosedKey.bytes().data()), 16);
    message.append(in);
    const std::size_t before = w.queued->pipe->queued();
    w.t->consoleInput(message);
    const std::size_t after = w.queued->pipe->queued();
    // A queue only grows by a whole message less its 16-byte key, and never beyond its room.
    // (A message without a borrowed key may still begin with a registered one.)
    if (after > pkg::ttyplex::InputPipe::kRoom) __builtin_trap();
    if (after != before && (message.size() < 16 || after != before + message.size() - 16)) __builtin_trap();
    return 0;
  }
  static const char* const kRoutes[][2] = {
      {"PUT", "/consoles/start?"}, {"PUT", "/consoles/stop?"}, {"DELETE", "/consoles?"},
      {"PUT", "/vnc/register?"},   {"PUT", "/vnc/unregister?"}, {"PATCH", "/logging/"},
  };
  const auto& route = kRoutes[mode % 6];
  pkg::net::Request req{boost::beast::http::string_to_verb(route[0]), std::string(route[1]) + std::string(in), 11};
  auto res = w.router.ServeForTest(req);
  const unsigned status = res.result_int();
  if (status != 200 && status != 204 && status != 400 && status != 404 && status != 406) __builtin_trap();
  pkg::kit::log::SetVerbosity(0);
  w.Forget();
  return 0;
}
