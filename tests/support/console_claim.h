#pragma once
// The dispatcher hands keystrokes only to the producer that streams their console (the first one
// that sent output for its key); a test producer that is to receive what is typed before its
// console printed anything claims the key first, as a console relay does once its console prints.
//
//   ASSERT_TRUE(tests::support::ClaimConsole(io, dispatcher_port, key, [&] { return producer.Send(key, ""); }));
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "pkg/net/io_thread.h"
#include "pkg/net/websocket.h"

namespace tests::support {

// Sends the bare key (an empty output) through `send_bare_key` until a frontend of the key, of
// its own, sees one: by then the dispatcher has learnt the key's producer. False when that does
// not happen within about 5 s.
inline bool ClaimConsole(pkg::net::IoThread& io, std::uint16_t dispatcher_port, const std::string& key,
                         const std::function<bool()>& send_bare_key) {
  using namespace std::chrono_literals;
  auto f = pkg::net::ws::DialSync(io.executor(), "ws://127.0.0.1:" + std::to_string(dispatcher_port) +
                                                     "/ws/dispatch/frontend/console?uuid=" + key);
  if (!f) return false;
  std::atomic<bool> seen{false};
  std::thread reader([&] {
    pkg::net::ws::Message m;
    while (!f.conn->ReadSync(m)) {
      if (m.type == pkg::net::ws::MessageType::kBinary) {
        seen = true;
        return;
      }
    }
  });
  // The frontend is registered a moment after its upgrade: what is sent before misses it.
  for (int i = 0; i < 250 && !seen; ++i) {
    if (!send_bare_key()) break;
    std::this_thread::sleep_for(20ms);
  }
  f.conn->CloseNow();
  reader.join();
  return seen;
}

}  // namespace tests::support
