// The HTTP server behind the web front that scripts/run starts (scripts/front, the same
// configuration): a refusal sent before the body reaches clients of the front. The front passes
// a request's body on as it comes, and never forwards "Expect": the server meets the body
// already on its way when it answers.
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "pkg/net/http_server.h"
#include "pkg/net/router.h"
#include "tests/support/daemon_process.h"
#include "tests/support/skip.h"

namespace pkg::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tests::support::DaemonProcess;

// What a shell command prints on standard output.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class FrontRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/sbin/nginx", X_OK) != 0) {
      ORVEK_SKIP_OR_FAIL("no web server for the front: run scripts/setup");
    }
    router_.SetRequestLogger({});
    router_
        .Handle(http::verb::post, "/api/v0/labs/{lab}/nodes",
                [](const RequestContext& c, Response& res) { res.body() = std::to_string(c.request.body().size()); })
        .BeforeBody([](const RequestContext& c, Response& res) -> asio::awaitable<bool> {
          if (c.Header("Authorization") == "Bearer good") co_return true;
          res.result(http::status::unauthorized);
          res.set(http::field::content_type, "application/json");
          res.body() = R"({"description": "No authorization token provided.", "code": 401})";
          co_return false;
        });
    server_ = std::make_unique<Server>(router_, ServerOptions{.read_timeout = 30s, .write_timeout = 30s,
                                                             .idle_timeout = 60s});
    auto r = server_->Listen(ListenSpec::Tcp("127.0.0.1:0"));
    ASSERT_TRUE(r.ok()) << r.error;
    server_->Start();
    // Nothing answers at the dispatcher's address: no request here goes there.
    auto front = DaemonProcess::Start({.binary = "/bin/bash",
                                       .args = {ORVEK_SOURCE_DIR "/scripts/front", "{tmp}/run", "{tmp}/state",
                                                "127.0.0.1:{port0}", "127.0.0.1:" + std::to_string(r.port),
                                                "127.0.0.1:9"},
                                       .ports = 1,
                                       .start_timeout = 30s});
    ASSERT_TRUE(front) << front.error;
    front_ = std::move(front.process);
    body_dir_ = front_->tmp_dir() / "bodies";
    std::filesystem::create_directories(body_dir_);
  }

  // A file of `bytes` bytes to send as a body.
  std::string Body(std::size_t bytes) {
    const auto path = body_dir_ / std::to_string(bytes);
    std::ofstream(path, std::ios::binary) << std::string(bytes, '{');
    return path.string();
  }

  // The status of a POST of `body` through the front, as a client that does not ask to be
  // invited to send it ("Expect" off); "000" when no reply came.
  std::string Post(const std::string& body, const std::string& token) {
    std::string cmd = "curl -sk -o /dev/null -w '%{http_code}' -H 'Expect:' -H 'Content-Type: application/json'";
    if (!token.empty()) cmd += " -H 'Authorization: Bearer " + token + "'";
    return Capture(cmd + " --data-binary @" + body + " https://127.0.0.1:" + std::to_string(front_->port()) +
                   "/api/v0/labs/l1/nodes");
  }

  void TearDown() override {
    if (front_) front_->Stop();
    if (server_) server_->Stop();
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<DaemonProcess> front_;
  std::filesystem::path body_dir_;
};

TEST_F(FrontRefusals, EveryClientReadsTheRefusalOfABodyStillOnItsWay) {
  struct Case {
    const char* name;
    std::size_t bytes;
    const char* token;
    int tries;
  };
  const Case cases[] = {
      {"1 MB without a token", 1 << 20, "", 20},
      {"3 MB with a wrong token", 3 << 20, "wrong", 10},
  };
  for (const auto& c : cases) {
    const std::string body = Body(c.bytes);
    int refused = 0;
    std::string other;
    for (int i = 0; i < c.tries; ++i) {
      const std::string status = Post(body, c.token);
      if (status == "401") {
        ++refused;
      } else if (other.empty()) {
        other = status;
      }
    }
    EXPECT_EQ(refused, c.tries) << c.name << ", another answer: " << other;
  }
  // Allowed, the body goes through whole.
  EXPECT_EQ(Post(Body(1 << 20), "good"), "200");
}

}  // namespace
}  // namespace pkg::net
