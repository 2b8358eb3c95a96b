// Replies that grow with a lab or with the system, over real HTTP through the production route
// table, the real Frontdesk and controller, and a reply pool beside the loop (the node records
// and the topology are copied on the loop and built there, the lab's YAML download too; the other large replies are written
// there from the operation's document):
// - each is the text the operation's document gives when written on the loop, byte for byte;
// - while one is being written (held on the pool by the test), the loop answers other requests.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "frontdesk/tests/frontdesk_fixture.h"
#include "orvek_core/controller/models.h"
#include "pkg/kit/log.h"
#include "pkg/net/http_client.h"
#include "pkg/net/http_server.h"
#include "service/api/api_error.h"
#include "service/api/pipeline.h"
#include "service/api/route_table.h"

namespace {

namespace asio = boost::asio;
namespace oc = orvek_core;
namespace m = orvek_core::models;
using oc::Dict;
using service::api::Awaitable;

constexpr std::chrono::seconds kBound{30};

class Tokens : public service::api::AuthResolver {
 public:
  std::map<std::string, std::string> ids;
  Awaitable<std::string> resolve(oc::db::Session&, std::string token) override {
    auto it = ids.find(token);
    if (it == ids.end()) throw service::api::Unauthorized("Invalid token");
    co_return it->second;
  }
};

class LargeReplies : public frontdesk::testing::FrontdeskFixture<> {
 protected:
  void SetUp() override {
    pkg::kit::log::SetLeastSeverity(pkg::kit::log::Severity::kError);
    FrontdeskFixture::SetUp();
    ASSERT_TRUE(nd_.load_folder(ORVEK_SHIPPED_DEFINITIONS).empty());
    seed_lab();
    tokens_.ids["tok-owner"] = p_.owner->id();
    tokens_.ids["tok-admin"] = p_.admin->id();

    peer_ = std::make_unique<service::api::PeerCheck>([] { return std::optional<std::string>(); });
    auto ctx = std::make_shared<service::api::PipelineContext>();
    ctx->executor = io_.get_executor();
    ctx->db = db_.get();
    ctx->frontdesk = fd_.get();
    ctx->resolver = &tokens_;
    ctx->peer_check = peer_.get();
    ctx->schemas = &service::api::SchemaRegistry::builtin();
    ctx->reply_executor = pool_.get_executor();
    // The first reply written on the pool after hold_next_ is set waits there for release_.
    ctx->before_off_loop_reply = [this] {
      if (!hold_next_.exchange(false)) return;
      held_.set_value();
      released_.wait_for(kBound);
    };
    service::api::add_routes(router_, service::api::routes(), ctx);
    // As controllerd serves: the connections on threads of the server's, the handlers on the loop.
    server_ = std::make_unique<pkg::net::Server>(
        router_, pkg::net::ServerOptions{.threads = 2, .handler_executor = io_.get_executor()});
    auto r = server_->Listen(pkg::net::ListenSpec::Tcp("127.0.0.1:0"));
    ASSERT_TRUE(r.ok()) << r.error;
    port_ = r.port;
    server_->Start();
    loop_ = std::thread([this] {
      auto work = asio::make_work_guard(io_);
      io_.run();
    });
  }
  void TearDown() override {
    try {
      release_.set_value();
    } catch (const std::future_error&) {
      // released by the test
    }
    if (server_) server_->Stop();
    io_.stop();
    if (loop_.joinable()) loop_.join();
    pool_.join();
    server_.reset();
    FrontdeskFixture::TearDown();
  }

  // The owner's lab: nodes with configurations, tags, parameters, a placed node with serial
  // consoles, interfaces and links, so that every part of the records is in the replies.
  void seed_lab() {
    auto& s = *session_;
    auto lab = ctl_->create_lab(s, Dict{{"title", "large"}, {"owner", p_.owner->id()}});
    auto def = nd_.get_definition("linux_server");
    std::vector<std::shared_ptr<m::Node>> nodes;
    for (int i = 0; i < 40; ++i) {
      Dict fields{{"label", "server-" + std::to_string(i)}, {"x", i}, {"y", -i}};
      if (i % 3 == 0) fields["tags"] = Dict::array({"core", "edge-" + std::to_string(i)});
      if (i % 5 == 0) fields["cpus"] = 2;
      auto node = ctl_->_create_node(s, *lab, *def, fields);
      // Text the writer has to escape, and bytes that are not UTF-8 (replaced when written).
      if (i == 7 && node->configuration_file() != nullptr)
        node->configuration_file()->set_content(std::string("hostname \"seven\"\n\tline\\two\xff"));
      for (int k = 0; k < 2; ++k)
        ctl_->_create_interface(s, *lab, *node, Dict{{"label", "eth" + std::to_string(k)}, {"slot", k}});
      nodes.push_back(node);
    }
    for (std::size_t i = 0; i + 1 < nodes.size(); i += 2)
      ctl_->_create_link(s, *lab, *nodes[i]->interfaces()[1], *nodes[i + 1]->interfaces()[0]);
    auto host = m::make<m::ComputeHost>();
    host->set_hostname("host-a");
    host->set_server_address("192.0.2.1");
    s.add(host);
    auto placed = m::make<m::NodeDeployment>();
    placed->set_compute(host);
    placed->set_cpus(4);
    placed->set_vnc_key("vnc-key-1");
    nodes[1]->set_deployment(placed);
    for (int n = 0; n < 2; ++n) {
      auto console = m::make<m::SerialDevice>();
      console->set_node_deployment(placed.get());
      console->set_device_number(n);
      console->set_console_key("console-key-" + std::to_string(n));
      s.add(console);
    }
    s.commit();
    lab_id_ = lab->id();
  }

  struct Reply {
    long status = 0;
    std::string body;
  };
  Reply get(const std::string& target, const std::string& token = "tok-owner") {
    pkg::net::HttpClient client({.total_timeout = kBound});
    auto r = client.Do({.method = "GET",
                        .url = "http://127.0.0.1:" + std::to_string(port_) + target,
                        .headers = {{"Authorization", "Bearer " + token}}});
    EXPECT_TRUE(r.ok()) << target << ": " << r.error;
    return {r.ok() ? r.response.status : 0, r.ok() ? r.response.body : ""};
  }

  // `op` run on the loop with a session of its own, its document written as every reply is.
  std::string on_loop(std::function<Awaitable<Dict>(oc::db::Session&)> op) {
    return on_loop_text([op](oc::db::Session& s) -> Awaitable<std::string> {
      co_return service::api::json_reply_text(co_await op(s));
    });
  }
  // `op` run on the loop with a session of its own, its text as it gives it.
  std::string on_loop_text(std::function<Awaitable<std::string>(oc::db::Session&)> op) {
    return asio::co_spawn(
               io_,
               [this, op]() -> asio::awaitable<std::string> {
                 auto session = db_->db_session_cls()();
                 co_return co_await op(session);
               },
               asio::use_future)
        .get();
  }

  Tokens tokens_;
  std::unique_ptr<service::api::PeerCheck> peer_;
  asio::thread_pool pool_{2};
  std::atomic<bool> hold_next_{false};
  std::promise<void> held_, release_;
  std::shared_future<void> released_ = release_.get_future().share();
  pkg::net::Router router_;
  std::unique_ptr<pkg::net::Server> server_;
  std::uint16_t port_ = 0;
  std::thread loop_;
  std::string lab_id_;
};

// Each route's reply against the same operation's document written on the loop.
TEST_F(LargeReplies, TextIsTheOperationsDocumentByteForByte) {
  const std::string lab = "/api/v0/labs/" + lab_id_;
  auto* fd = fd_.get();
  const std::string owner = p_.owner->id(), admin = p_.admin->id(), lab_id = lab_id_;
  struct Case {
    std::string target;
    std::string token;
    std::function<Awaitable<Dict>(oc::db::Session&)> op;
  };
  const Case cases[] = {
      {lab + "/nodes?data=true", "tok-owner",
       [=](oc::db::Session& s) { return fd->get_lab_node_list(s, lab_id, owner, true, true, std::nullopt); }},
      {lab + "/nodes?data=true&operational=false", "tok-owner",
       [=](oc::db::Session& s) { return fd->get_lab_node_list(s, lab_id, owner, true, false, std::nullopt); }},
      {lab + "/nodes?data=true&exclude_configurations=true", "tok-owner",
       [=](oc::db::Session& s) { return fd->get_lab_node_list(s, lab_id, owner, true, true, true); }},
      {lab + "/nodes", "tok-owner",
       [=](oc::db::Session& s) { return fd->get_lab_node_list(s, lab_id, owner, false, true, std::nullopt); }},
      {lab + "/links?data=true", "tok-owner",
       [=](oc::db::Session& s) { return fd->get_lab_links(s, lab_id, owner, true); }},
      {lab + "/topology", "tok-owner",
       [=](oc::db::Session& s) { return fd->get_lab_topology(s, lab_id, owner, std::nullopt); }},
      {lab + "/topology?exclude_configurations=true", "tok-owner",
       [=](oc::db::Session& s) { return fd->get_lab_topology(s, lab_id, owner, true); }},
      {"/api/v0/labs?show_all=true", "tok-admin",
       [=](oc::db::Session& s) { return fd->get_lab_list(s, admin, true); }},
      {"/api/v0/populate_lab_tiles", "tok-owner",
       [=](oc::db::Session& s) { return fd->populate_lab_tiles(s, owner); }},
  };
  for (const auto& c : cases) {
    const Reply r = get(c.target, c.token);
    EXPECT_EQ(r.status, 200) << c.target << ": " << r.body;
    EXPECT_EQ(r.body, on_loop(c.op)) << c.target;
  }
  // The placed node's placement and the escaped configuration are in the record list.
  const Dict list = Dict::parse(get(lab + "/nodes?data=true").body);
  ASSERT_EQ(list.size(), 40u);
  EXPECT_EQ(list[1]["operational"]["serial_consoles"][1]["console_key"], "console-key-1");
  EXPECT_EQ(list[7]["configuration"][0]["content"], "hostname \"seven\"\n\tline\\two\xef\xbf\xbd");
}

// The lab's YAML download is written on the pool: held there, the loop answers a small request
// meanwhile; released, its text is the one written on the loop, byte for byte (quotes, a tab, a
// multi-line configuration and bytes that are not UTF-8 in it).
TEST_F(LargeReplies, DownloadIsWrittenOffTheLoopAsOnTheLoop) {
  hold_next_ = true;
  const std::string target = "/api/v0/labs/" + lab_id_ + "/download";
  Reply held;
  std::thread asker([&] { held = get(target); });
  ASSERT_EQ(held_.get_future().wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(get("/api/v0/system_information").status, 200);
  release_.set_value();
  asker.join();

  const std::string owner = p_.owner->id(), lab_id = lab_id_;
  auto* fd = fd_.get();
  EXPECT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(held.body, on_loop_text([=](oc::db::Session& s) { return fd->download_lab(s, lab_id, owner); }));
  EXPECT_NE(held.body.find("hostname"), std::string::npos);
}

// The node records are held on the pool, half written; meanwhile the loop answers a small request
// and a refusal of the same route. Once released, the records come whole.
TEST_F(LargeReplies, LoopAnswersOthersWhileARecordListIsWritten) {
  hold_next_ = true;
  const std::string target = "/api/v0/labs/" + lab_id_ + "/nodes?data=true";
  std::atomic<bool> big_done{false};
  Reply big;
  std::thread asker([&] {
    big = get(target);
    big_done = true;
  });
  ASSERT_EQ(held_.get_future().wait_for(kBound), std::future_status::ready);

  const Reply small = get("/api/v0/system_information");
  EXPECT_EQ(small.status, 200) << small.body;
  const Reply refused = get(target, "tok-unknown");
  EXPECT_EQ(refused.status, 401) << refused.body;
  // Both were answered while the list was still held.
  EXPECT_FALSE(big_done.load());

  release_.set_value();
  asker.join();
  EXPECT_EQ(big.status, 200);
  const std::string owner = p_.owner->id(), lab_id = lab_id_;
  auto* fd = fd_.get();
  EXPECT_EQ(big.body, on_loop([=](oc::db::Session& s) {
              return fd->get_lab_node_list(s, lab_id, owner, true, true, std::nullopt);
            }));
}

// The list is a copy taken when the request was served: a node renamed on the loop while the
// list is held on the pool does not show in it, and the next list has it.
TEST_F(LargeReplies, RecordListIsTheLabAsItWasWhenAsked) {
  hold_next_ = true;
  const std::string target = "/api/v0/labs/" + lab_id_ + "/nodes?data=true";
  Reply held;
  std::thread asker([&] { held = get(target); });
  ASSERT_EQ(held_.get_future().wait_for(kBound), std::future_status::ready);
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        auto s = db_->db_session_cls()();
        auto lab = s.get<m::Lab>(lab_id_);
        lab->nodes()[0]->set_label("renamed");
        s.commit();
        co_return;
      },
      asio::use_future)
      .get();
  release_.set_value();
  asker.join();
  ASSERT_EQ(held.status, 200);
  EXPECT_EQ(Dict::parse(held.body)[0]["label"], "server-0");
  EXPECT_EQ(Dict::parse(get(target).body)[0]["label"], "renamed");
}

// The record list is shared between requests while the lab is unchanged: its replies stay the
// text written on the loop, byte for byte, before and after every kind of change that must give
// a new one (a committed edit, a node's state, a placement, a node removed).
TEST_F(LargeReplies, RecordListRepliesFollowEveryChange) {
  const std::string owner = p_.owner->id(), lab_id = lab_id_;
  auto* fd = fd_.get();
  const std::string lab = "/api/v0/labs/" + lab_id_;
  const std::pair<std::string, std::optional<bool>> lists[] = {
      {lab + "/nodes?data=true", true}, {lab + "/nodes?data=true&operational=false", false}};
  auto expect_as_on_loop = [&](const std::string& when) {
    for (const auto& [target, asked] : lists) {
      const std::optional<bool> operational = asked;
      const std::string expected = on_loop([=](oc::db::Session& s) {
        return fd->get_lab_node_list(s, lab_id, owner, true, operational, std::nullopt);
      });
      for (int i = 0; i < 2; ++i) {
        const Reply r = get(target);
        EXPECT_EQ(r.status, 200) << when << " " << target;
        EXPECT_EQ(r.body, expected) << when << " " << target;
      }
    }
  };
  auto on_the_loop = [&](std::function<void(oc::db::Session&, m::Lab&)> change) {
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto s = db_->db_session_cls()();
          change(s, *s.get<m::Lab>(lab_id_));
          if (s.has_changes()) s.commit();
          co_return;
        },
        asio::use_future)
        .get();
  };
  expect_as_on_loop("unchanged");
  on_the_loop([](oc::db::Session&, m::Lab& l) { l.nodes()[3]->set_label("renamed"); });
  expect_as_on_loop("after a rename");
  on_the_loop([this](oc::db::Session&, m::Lab& l) { ctl_->_force_node_transition(*l.nodes()[2], oc::common::NodeState::BOOTED); });
  expect_as_on_loop("after a state change");
  on_the_loop([](oc::db::Session& s, m::Lab& l) {
    auto placed = m::make<m::NodeDeployment>();
    placed->set_compute(s.all<m::ComputeHost>().front());
    placed->set_ram(2048);
    l.nodes()[5]->set_deployment(placed);
  });
  expect_as_on_loop("after a placement");
  on_the_loop([this](oc::db::Session& s, m::Lab& l) {
    auto node = l.nodes()[0];
    ctl_->_remove_state_handler(node->id());
    s.delete_(*node);
  });
  expect_as_on_loop("after a removal");
  EXPECT_EQ(Dict::parse(get(lab + "/nodes?data=true").body).size(), 39u);
}

}  // namespace
