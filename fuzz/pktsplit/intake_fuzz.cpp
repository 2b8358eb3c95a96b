// Arbitrary websocket messages from a fabric into the intake handler: files in a scratch
// directory, dissectors replaced by recorders so every byte path is exercised in process.
//
// Input: a sequence of [flags][length: 2 bytes][message]; flag bit 0 marks a binary message,
// bit 1 replaces the message's first 16 bytes with one of four fixed keys (so captures meet
// again), bit 2 makes the next dissector start fail.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "pkg/kit/log.h"
#include "pkg/kit/uuid.h"
#include "pkg/pktsplit/intake.h"

namespace {

namespace fs = std::filesystem;

const std::string& Dir() {
  static const std::string d = [] {
    pkg::kit::log::SetStderrThreshold(pkg::kit::log::Severity::kFatal);
    char t[] = "/tmp/pktsplit_fuzz_XXXXXX";
    return std::string(::mkdtemp(t)) + "/";
  }();
  return d;
}

struct Recorder : pkg::pktsplit::Dissector {
  std::size_t fed = 0;
  bool closed = false;
  void Feed(std::string_view b) override {
    if (closed) __builtin_trap();  // nothing is fed after the input was closed
    fed += b.size();
  }
  void CloseInput() override { closed = true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& dir = Dir();
  bool fail_next = false;
  {
    pkg::pktsplit::IntakeHooks hooks;
    hooks.start_dissector = [&](const pkg::kit::Uuid&, std::string& err) -> std::unique_ptr<pkg::pktsplit::Dissector> {
      if (fail_next) {
        fail_next = false;
        err = "refused";
        return nullptr;
      }
      return std::make_unique<Recorder>();
    };
    hooks.stop_capture = [](const pkg::kit::Uuid&) {};
    pkg::pktsplit::Intake intake({.pcap_dir = dir, .sync_writes = false}, hooks);
    std::size_t i = 0;
    while (i + 3 <= size) {
      const std::uint8_t flags = data[i];
      const std::size_t len = static_cast<std::size_t>(data[i + 1]) << 8 | data[i + 2];
      i += 3;
      std::string msg(reinterpret_cast<const char*>(data + i), std::min(len, size - i));
      i += msg.size();
      if ((flags & 2) && msg.size() >= 16) {
        std::string key(16, '\0');
        key[15] = static_cast<char>(1 + (flags >> 4) % 4);
        msg.replace(0, 16, key);
      }
      if (flags & 4) fail_next = true;
      intake.OnMessage(flags & 1, msg);
    }
  }
  for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
  return 0;
}
