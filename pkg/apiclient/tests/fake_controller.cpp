/*
 * Runs a loopback HTTP or HTTPS server whose /api requests are copied into a list and answered by
 * a callback the test installs. Both constructors go through start(), so the port is known and the
 * server started by the time an object exists. Server threads and the test share the request list,
 * the callback and the extra header, and mu_ guards all three.
 */
#include "pkg/apiclient/tests/fake_controller.h"

#include "tests/support/tls_cert.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace pkg::apiclient::testing {

namespace http = pkg::net::http;

// Names match without regard to ASCII case. Comparing sizes first keeps strncasecmp inside both
// views, which need no terminating NUL, and stops "Host" from matching "Hostname".
bool Recorded::has(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
  return false;
}

std::string Recorded::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return {};
}

FakeController::FakeController() { start(); }
FakeController::FakeController(Tls) : tls_(true) { start(); }

void FakeController::start() {
  router_.SetRequestLogger({});
  router_.HandlePrefix("/api", [this](const pkg::net::RequestContext& c, pkg::net::Response& res) {
    Recorded r;
    r.method = std::string(c.request.method_string());
    r.target = std::string(c.request.target());
    for (const auto& f : c.request) r.headers.emplace_back(f.name_string(), f.value());
    r.body = c.request.body();
    Handler h;
    std::pair<std::string, std::string> extra;
    {
      // The lock covers only the copying. The handler then runs unlocked, so it may call
      // requests() or SetHandler() without deadlocking on mu_.
      std::lock_guard lk(mu_);
      requests_.push_back(r);
      h = handler_;
      extra = extra_header_;
    }
    // With no handler, or one that leaves both values alone, the reply is this 404.
    int status = 404;
    std::string body = "404 page not found\n";
    if (h) h(r, status, body);
    res.result(static_cast<unsigned>(status));
    res.body() = std::move(body);
    if (!extra.first.empty()) res.set(extra.first, extra.second);
  });
  server_ = std::make_unique<pkg::net::Server>(router_, pkg::net::ServerOptions{.threads = 2});
  pkg::net::ListenSpec spec = pkg::net::ListenSpec::Tcp("127.0.0.1:0");
  if (tls_) spec.tls = tests::support::ServerTlsContext(*tests::support::MakeSelfSignedCert());
  auto r = server_->Listen(spec);
  if (!r.ok()) throw std::runtime_error(r.error);
  port_ = r.port;
  server_->Start();
}

// The route lambda uses mu_, handler_ and requests_, which are declared after server_ and so
// destroyed before it; the server has to stop while they still exist.
FakeController::~FakeController() { server_->Stop(); }

void FakeController::SetHandler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}
void FakeController::SetExtraHeader(std::string name, std::string value) {
  std::lock_guard lk(mu_);
  extra_header_ = {std::move(name), std::move(value)};
}
std::vector<Recorded> FakeController::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}
void FakeController::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

uint16_t UnusedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed sin_port makes bind() let the kernel choose; getsockname() then writes the choice
  // back in network byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace pkg::apiclient::testing
