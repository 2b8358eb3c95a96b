// Feedback delivery against a TLS messaging stand-in on loopback: the request, every outcome
// and its event, the logs, and what never leaves the module (the token).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "orvek_core/common/events.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/system_admin/central_admin_manager.h"
#include "remarkbox/remarkbox.h"
#include "tests/support/fake_http_server.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvek_core::Dict;
using orvek_core::common::LogCapture;
using orvek_core::common::LogLevel;
using orvek_core::common::SystemEvent;
using orvek_core::common::SystemEventTypes;
using remarkbox::Remarkbox;
using remarkbox::RemarkboxOptions;
using tests::support::FakeHttpServer;
using tests::support::FakeReply;

// A distinctive value, so that searching request bodies, events and log lines for it gives no
// chance matches.
constexpr const char* kToken = "tok-5e3a9c1f-secret-bearer";
constexpr const char* kRoom = "room-feedback-1";
constexpr const char* kFailure = "Could not submit feedback, please try again later";

// A port nothing listens on: bound and closed again.
std::uint16_t closed_port() {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back before the acceptor closes.
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t port = a.local_endpoint().port();
  a.close();
  return port;
}

// Runs the module on a loop the test turns by hand, against a TLS server on loopback. A test
// scripts replies, calls make(), submits, and then lets wait_events() drive the loop while the
// listener collects events. io_ is declared before box_ and so destroyed after it, as Remarkbox
// needs its loop during destruction.
class RemarkboxTest : public ::testing::Test {
 protected:
  // The messages endpoint's replies, one per call, the last repeating; before make().
  void replies(std::vector<FakeReply> r) {
    srv_.Script("POST", "/v1/messages", std::move(r));
    routed_ = true;
  }
  // Starts the stand-in (once) and makes the module pointed at it.
  Remarkbox& make(std::function<void(RemarkboxOptions&)> adjust = {}) {
    // A later make() in the same test replaces only the Remarkbox; the server keeps its script and
    // the requests it has recorded.
    if (!started_) {
      if (!routed_) replies({{.status = 200, .body = "{}"}});
      srv_.Start();
      started_ = true;
    }
    RemarkboxOptions o;
    o.api_host = srv_.host_port();
    o.room_id = kRoom;
    o.token = kToken;
    // The client verifies TLS, so the server's own certificate has to be given as a trust anchor.
    o.ca_file = srv_.cert()->cert_file.string();
    // The option's default answers true, which would make submit_feedback return without sending.
    o.is_production = [] { return false; };
    // Records the argument as well; forced_ staying empty shows that the version was not asked
    // for.
    o.get_product_version = [this](bool force) {
      forced_ = force;
      return std::string("2.7.0-test");
    };
    // Runs last, so a test can override any of the defaults above.
    if (adjust) adjust(o);
    box_ = std::make_unique<Remarkbox>(io_.get_executor(), cam_, std::move(o));
    // Each new Remarkbox has its own transmitter, so the listener is added again every time; the
    // collected events carry over until a test clears them.
    box_->event_transmitter.add_listener([this](const std::string& source, const orvek_core::common::EventPtr& e) {
      sources_.push_back(source);
      if (auto* se = dynamic_cast<const SystemEvent*>(e.get())) events_.push_back(*se);
    });
    return *box_;
  }
  void submit(Dict feedback) {
    // Rethrowing in the handler lets an exception from submit_feedback come out of the loop call
    // and fail the test.
    asio::co_spawn(io_, box_->submit_feedback(std::move(feedback)), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    // Runs what is ready without waiting for the reply. If the loop had run out of work before, it
    // is stopped and this does nothing; the submission then starts at the restart in
    // wait_events().
    io_.poll();
  }
  // Runs the loop until `n` events came and no submission runs, or the bound passes.
  bool wait_events(std::size_t n, std::chrono::milliseconds bound = 15s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      // An io_context that ran out of work stays stopped, and run_for would return at once without
      // this.
      io_.restart();
      io_.run_for(10ms);
      // The event is emitted before the task's id is erased, so the event count alone could be
      // reached with the task still listed.
      if (events_.size() >= n && box_->background_tasks() == 0) return true;
    }
    return false;
  }

  asio::io_context io_;
  FakeHttpServer srv_{{.tls = true}};
  bool started_ = false;
  bool routed_ = false;
  orvek_core::system_admin::CentralAdminManager cam_;
  std::unique_ptr<Remarkbox> box_;
  std::vector<SystemEvent> events_;
  std::vector<std::string> sources_;
  std::optional<bool> forced_;
  LogCapture logs_;
};

TEST_F(RemarkboxTest, ReplyStatusDecidesTheEvent) {
  struct Case {
    unsigned status;
    SystemEventTypes type;
    const char* message;
  };
  // 201 is there to show that success means exactly 200, not any 2xx status.
  const Case cases[] = {
      {200, SystemEventTypes::FEEDBACK_SUBMITTED, "Feedback was submitted to dev team"},
      {201, SystemEventTypes::FEEDBACK_FAILURE, kFailure},
      {500, SystemEventTypes::FEEDBACK_FAILURE, kFailure},
  };
  // One reply per pass of the loop below, in the same order as the cases.
  replies({{.status = 200}, {.status = 201}, {.status = 500}});
  make();
  for (const auto& c : cases) {
    events_.clear();
    // "topic" is an extra key: it has to reach the event unchanged, while "feedback" must be gone
    // from it.
    submit(Dict{{"feedback", "all good"}, {"topic", "labs"}});
    ASSERT_TRUE(wait_events(1)) << c.status;
    ASSERT_EQ(events_.size(), 1u) << c.status;
    const SystemEvent& e = events_[0];
    EXPECT_EQ(e.event_type, c.type) << c.status;
    EXPECT_EQ(e.message, c.message) << c.status;
    EXPECT_EQ(e.data["version"], "2.7.0-test");
    EXPECT_EQ(e.data["topic"], "labs");
    EXPECT_FALSE(e.data.contains("feedback"));
    EXPECT_FALSE(e.data.contains("exception"));
    if (c.status == 200) {
      EXPECT_FALSE(e.data.contains("status_code"));
    } else {
      // The default 0 makes a missing status_code fail the comparison instead of throwing.
      EXPECT_EQ(e.data.value("status_code", 0u), c.status);
    }
  }
  // Unlike events_, sources_ is not cleared between the cases, so it holds all three.
  EXPECT_EQ(sources_, (std::vector<std::string>{"system", "system", "system"}));
  EXPECT_EQ(forced_, true);
  EXPECT_TRUE(logs_.messages(LogLevel::kError).empty()) << "a reply status is not logged";

  // The request: the messages path, the token in the header only, three keys in order.
  auto reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  Dict body = Dict::parse(reqs[0].body);
  std::vector<std::string> keys;
  // Reading the keys back in this order relies on Dict keeping the order of insertion.
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"roomId", "text", "attachments"}));
  EXPECT_EQ(body["roomId"], kRoom);
  EXPECT_EQ(body["text"], "A new feedback received");
  ASSERT_EQ(body["attachments"].size(), 1u);
  // The token is in the header and nowhere else.
  EXPECT_EQ(reqs[0].body.find(kToken), std::string::npos);
  for (const auto& e : events_) EXPECT_EQ(e.as_dict().dump().find(kToken), std::string::npos);
  for (const auto& r : logs_.records()) EXPECT_EQ(r.message.find(kToken), std::string::npos) << r.message;
}

TEST_F(RemarkboxTest, TextWithTabsQuotesAndATrailingBackslashIsDelivered) {
  make();
  // Holds what could break a JSON string: line breaks, a tab, quotes, and a final backslash that,
  // left single, would escape the closing quote of the card's text.
  const std::string text = "first line\nsecond\tline\r\n\"quoted\" and 'single' <tag> & a\\";
  submit(Dict{{"feedback", text}});
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(events_[0].event_type, SystemEventTypes::FEEDBACK_SUBMITTED) << events_[0].message;
  Dict card = Dict::parse(srv_.requests().at(0).body)["attachments"][0];
  // The card's text reads back as the text with its HTML characters escaped.
  EXPECT_EQ(card["content"]["body"][1]["text"],
            "first line\nsecond\tline\r\n&#34;quoted&#34; and &#39;single&#39; &lt;tag&gt; &amp; a\\");
  EXPECT_EQ(card["content"]["body"][2]["facts"][0]["value"], "2.7.0-test");
}

TEST_F(RemarkboxTest, TransportFailuresAndABrokenCard) {
  // The delay matters to the second block, whose time limit is shorter. The first block goes to a
  // closed port and the third sends nothing.
  replies({{.status = 200, .delay = 3s}});
  {
    make([](RemarkboxOptions& o) { o.api_host = "127.0.0.1:" + std::to_string(closed_port()); });
    submit(Dict{{"feedback", "x"}});
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(events_[0].event_type, SystemEventTypes::FEEDBACK_FAILURE);
    EXPECT_EQ(events_[0].message, kFailure);
    ASSERT_TRUE(events_[0].data["exception"].is_string());
    const std::string what = events_[0].data["exception"];
    EXPECT_FALSE(what.empty());
    EXPECT_FALSE(events_[0].data.contains("status_code"));
    // The log line and the event's "exception" carry the same error text.
    EXPECT_TRUE(logs_.has(LogLevel::kError, "feedback submission error " + what));
  }
  {
    events_.clear();
    // 300 ms against a reply held back for 3 s: an end before 2.5 s can only come from the time
    // limit.
    make([](RemarkboxOptions& o) { o.timeout = 300ms; });
    const auto start = std::chrono::steady_clock::now();
    submit(Dict{{"feedback", "x"}});
    ASSERT_TRUE(wait_events(1, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "the time limit bounds the wait";
    EXPECT_EQ(events_[0].event_type, SystemEventTypes::FEEDBACK_FAILURE);
    EXPECT_EQ(events_[0].data["exception"], "timeout error");
    EXPECT_FALSE(events_[0].data.contains("status_code"));
    EXPECT_TRUE(logs_.has(LogLevel::kError, "feedback submission timed out"));
  }
  {
    events_.clear();
    // Counted first because requests of the earlier blocks may already be on record, so the check
    // is for no growth, not for zero.
    const std::size_t before = srv_.requests().size();
    // The insert stands without quotes, so the card renders as {"text": not json} and the parse
    // before sending refuses it.
    make([](RemarkboxOptions& o) { o.card_template = R"({"text": {{ text }}})"; });
    submit(Dict{{"feedback", "not json"}, {"topic", "t"}});
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(events_[0].event_type, SystemEventTypes::FEEDBACK_FAILURE);
    EXPECT_EQ(events_[0].message, "Invalid feedback data - please provide the feedback in plain text.");
    EXPECT_EQ(events_[0].data["version"], "2.7.0-test");
    EXPECT_FALSE(events_[0].data.contains("feedback"));
    EXPECT_EQ(srv_.requests().size(), before) << "nothing is sent";
    bool logged = false;
    // Compares the prefix alone, as the rest is the JSON parser's own message.
    for (const auto& m : logs_.messages(LogLevel::kError)) logged |= m.rfind("Invalid data received: ", 0) == 0;
    EXPECT_TRUE(logged);
  }
}

TEST_F(RemarkboxTest, TwoSubmissionsRunTogetherAndBothEnd) {
  replies({{.status = 200, .delay = 300ms}});
  make();
  submit(Dict{{"feedback", "one"}});
  submit(Dict{{"feedback", "two"}});
  // Both deliveries have started and wait for their delayed replies, so both ids are still in the
  // set.
  EXPECT_EQ(box_->background_tasks(), 2u);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_events(2));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(box_->background_tasks(), 0u);
  for (const auto& e : events_) EXPECT_EQ(e.event_type, SystemEventTypes::FEEDBACK_SUBMITTED);
  EXPECT_EQ(srv_.requests().size(), 2u);
}

TEST_F(RemarkboxTest, ProductionBuildsSendNothing) {
  make([](RemarkboxOptions& o) { o.is_production = [] { return true; }; });
  submit(Dict{{"feedback", "x"}});
  EXPECT_EQ(box_->background_tasks(), 0u);
  // One event is asked for and none comes, so this uses up the whole 300 ms and returns false,
  // which gives a stray request time to show.
  EXPECT_FALSE(wait_events(1, 300ms));
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(srv_.requests().empty());
  EXPECT_FALSE(forced_.has_value()) << "not even the version is read";
}

TEST_F(RemarkboxTest, MissingSettingsEndInTheFailureEventAndOneLogLine) {
  // An empty token never enters the module's settings, which is what the delivery and get() both
  // look at.
  make([](RemarkboxOptions& o) { o.token.clear(); });
  submit(Dict{{"feedback", "x"}});
  // If the first delivery left the loop without work, this one runs at the restart in
  // wait_events(); two events are expected either way.
  submit(Dict{{"feedback", "y"}});
  ASSERT_TRUE(wait_events(2));
  for (const auto& e : events_) {
    EXPECT_EQ(e.event_type, SystemEventTypes::FEEDBACK_FAILURE);
    EXPECT_EQ(e.message, kFailure);
  }
  // Two failures but one line: the flag that silences the second lives in the state both
  // deliveries share.
  EXPECT_EQ(logs_.messages(LogLevel::kError), (std::vector<std::string>{"feedback is not configured"}));
  EXPECT_TRUE(srv_.requests().empty());
  // The setting itself is an error to whoever asks for it.
  std::exception_ptr failure;
  // The KeyError is thrown inside the coroutine, so it reaches the caller through the completion
  // handler's exception_ptr.
  asio::co_spawn(io_, box_->get("token"), [&](std::exception_ptr e, std::string) { failure = e; });
  // wait_events() may have left the loop stopped, and then get() would not run.
  io_.restart();
  io_.run_for(100ms);
  EXPECT_THROW(std::rethrow_exception(failure), orvek_core::common::KeyError);
}

}  // namespace
