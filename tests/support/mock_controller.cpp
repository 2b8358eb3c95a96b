/*
 * Brings up two daemons that need each other's address. The dispatcher's port is picked first, so
 * the controller can be given it before anything listens there; the dispatcher then gets the
 * controller's real port and socket.
 */
#include "tests/support/mock_controller.h"

#include <chrono>

namespace tests::support {

MockController StartMockController(const std::string& controllerd, const std::string& dispatcher,
                                   const std::string& definitions) {
  MockController m;
  const std::uint16_t dispatcher_port = FreeLoopbackPort();
  auto svc = ServiceFixture::Start({.binary = controllerd,
                                    .extra_args = {"-dispatcher", "http://127.0.0.1:" + std::to_string(dispatcher_port),
                                                   "-mock", "1:T:5", "-heartbeat", "200ms"},
                                    .definitions = definitions});
  if (!svc) {
    m.error = svc.error;
    return m;
  }
  auto d = DaemonProcess::Start(
      {.binary = dispatcher,
       .args = {"-listen", "127.0.0.1:" + std::to_string(dispatcher_port), "-path", "{tmp}/dispatch.sock",
                "-controller", "127.0.0.1:" + std::to_string(svc->port()), "-controller-socket",
                svc->internal_socket()},
       .wait_port = -1});
  // On a failure only the error is filled in, so ok() stays false and the local handle of the
  // controller is dropped on return.
  if (!d) {
    m.error = d.error;
    return m;
  }
  // The dispatcher was started with wait_port -1, so its listening is awaited here.
  if (!WaitForPort(dispatcher_port, std::chrono::seconds(10))) {
    m.error = "the dispatcher did not listen: " + d->stderr_text();
    return m;
  }
  m.service = std::move(svc.fixture);
  m.dispatcher = std::move(d.process);
  m.dispatcher_port = dispatcher_port;
  return m;
}

}  // namespace tests::support
