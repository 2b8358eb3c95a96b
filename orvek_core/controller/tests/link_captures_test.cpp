// Packet captures of a running link and the link's conditions, on the host of its first end.
#include <gtest/gtest.h>

#include "orvek_core/controller/api_request.h"
#include "orvek_core/controller/tests/links_fixture.h"

namespace orvek_core::controller {
namespace {

// Drives the controller's capture and condition calls on a link between two fake hosts, f1_ at the
// first end and f2_ at the second. Host calls are read from the fakes' scripts, deletions of
// stored captures from the requests pktsplit_ received, and outgoing events through
// link_events_sent(). Nearly every test compares these records as whole lists, so they are cleared
// between steps; otherwise calls made by an earlier step would be counted again.
class LinkCapturesTest : public LinksTest {
 protected:
  // Both nodes placed and the link started on both hosts; call logs and events cleared.
  void start_link() {
    place();
    run([&]() -> Awaitable<void> { co_await start(); });
    ASSERT_EQ(c()._get_link_state(link_->id()), LinkState::STARTED);
    // Starting the link makes host calls and sends events of its own, so both logs are emptied to
    // leave the test its own traffic.
    clear_calls();
    sent_.clear();
  }
  std::string key() const { return link_->link_capture_key().value_or(""); }
};

TEST_F(LinkCapturesTest, StartAsksStatusThenStartsCaptureAndStream) {
  // Placed but not started: the request must be refused with a warning before the host is asked
  // anything.
  place();
  LogCapture cap;
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await c().start_link_capture(s(), link_->id()); }),
               common::LinkNotRunning);
  EXPECT_EQ(cap.messages(LogLevel::kWarning),
            std::vector<std::string>{"Unable to start link capture for unstarted link " + link_->id()});
  EXPECT_TRUE(f1_->script().calls().empty());

  start_link();
  run([&]() -> Awaitable<void> { co_await c().start_link_capture(s(), link_->id()); });
  // The order is part of the check. The status query comes first, since a capture already running
  // must stop the request, and the stream starts last because it reads from the capture.
  EXPECT_EQ(f1_->script().methods(),
            (std::vector<std::string>{"status_link_capture", "start_link_capture", "start_link_pcapmux"}));
  // A call without filter or limits still sends all the arguments, with an empty filter and 0 for
  // both limits.
  EXPECT_EQ(f1_->script().calls()[1].args,
            (Dict{{"link_id", link_->id()}, {"link_capture_key", key()}, {"bpfilter", ""},
                  {"maxpackets", 0}, {"maxtime", 0}}));
  EXPECT_EQ(f1_->script().calls()[2].args, (Dict{{"link_capture_key", key()}}));
  // Captures belong to the first end, so the second host stays out of it.
  EXPECT_TRUE(f2_->script().calls().empty());
  EXPECT_EQ(link_events_sent(),
            (std::vector<std::string>{"START " + link_->id(), "TELEMETRY packet_capture"}));
}

// A refused start must send no event, and the list of host calls shows how far it got. Bad filters
// and limits fail before the host is asked, whereas a running capture is found by the status
// query. If the stream cannot start, the capture just started is stopped again and the caller gets
// the stream's error.
TEST_F(LinkCapturesTest, StartRefusals) {
  start_link();
  struct Case {
    const char* name;
    std::string bpfilter;
    std::int64_t maxpackets, maxtime;
    Dict status;            // the host's answer to the status query
    const char* mux_error;  // the multiplexer start fails with this
    std::string error;      // class name of what the caller gets
    std::vector<std::string> calls;
  };
  // Expected calls for input that is refused before the host is contacted.
  const std::vector<std::string> none;
  const Case cases[] = {
      {"a capture runs", "", 0, 0, Dict{{"running", true}}, nullptr, "LinkCaptureAlreadyRunning",
       {"status_link_capture"}},
      {"NUL in the filter", std::string("tcp\0port", 8), 0, 0, Dict::object(), nullptr, "ValueError", none},
      {"newline in the filter", "tcp\nport 22", 0, 0, Dict::object(), nullptr, "ValueError", none},
      {"filter too long", std::string(4097, 'a'), 0, 0, Dict::object(), nullptr, "ValueError", none},
      {"negative packet limit", "", -1, 0, Dict::object(), nullptr, "ValueError", none},
      {"negative time limit", "", 0, -1, Dict::object(), nullptr, "ValueError", none},
      // The host's capture does not stay behind without its stream.
      {"stream start fails", "icmp", 10, 5, Dict::object(), "mux down", "LLDError",
       {"status_link_capture", "start_link_capture", "start_link_pcapmux", "stop_link_capture"}},
  };
  for (const Case& k : cases) {
    clear_calls();
    sent_.clear();
    f1_->script().push_result("status_link_capture", k.status);
    // Lets the capture start succeed and only the step after it fail, which is the case that needs
    // the capture taken back.
    if (k.mux_error) f1_->script().push_error("start_link_pcapmux", common::LLDError(k.mux_error));
    std::string error;
    run([&]() -> Awaitable<void> {
      try {
        co_await c().start_link_capture(s(), link_->id(), k.bpfilter, k.maxpackets, k.maxtime);
      } catch (const common::Error& e) {
        error = std::string(e.name());
      }
    });
    EXPECT_EQ(error, k.error) << k.name;
    EXPECT_EQ(f1_->script().methods(), k.calls) << k.name;
    EXPECT_TRUE(link_events_sent().empty()) << k.name;
  }
  // The longest filter allowed passes.
  clear_calls();
  // 4096 characters are accepted; the row above with 4097 is one over the limit.
  const std::string longest(4096, 'a');
  run([&]() -> Awaitable<void> { co_await c().start_link_capture(s(), link_->id(), longest); });
  EXPECT_EQ(f1_->script().calls_of("start_link_capture").size(), 1U);
}

TEST_F(LinkCapturesTest, StopSequencesAndStoredCaptureDeletion) {
  start_link();
  // A user's stop keeps the stored capture.
  run([&]() -> Awaitable<void> { co_await c().stop_link_capture(s(), link_->id()); });
  // The reverse of the start order: the stream ends before the capture that feeds it.
  EXPECT_EQ(f1_->script().methods(), (std::vector<std::string>{"stop_link_pcapmux", "stop_link_capture"}));
  EXPECT_TRUE(pktsplit_.requests().empty());
  EXPECT_EQ(link_events_sent(), std::vector<std::string>{"STOP " + link_->id()});

  // With delete: the DELETE of the key after both host calls; 404 is no error.
  clear_calls();
  sent_.clear();
  run([&]() -> Awaitable<void> {
    auto first = hosts().front();
    // The internal form is called directly because the public stop does not delete. The third
    // argument asks for the stored capture to be removed as well.
    co_await c()._stop_link_capture(*link_, first, true);
  });
  ASSERT_EQ(pktsplit_.requests().size(), 1U);
  EXPECT_EQ(pktsplit_.requests()[0].method, "DELETE");
  EXPECT_EQ(pktsplit_.requests()[0].path, "/api/internal/pcap/" + key());
  // rfind with position 0 tests for a prefix, so the port, which varies, is left out of the
  // comparison.
  EXPECT_EQ(c()._pktsplit_url.rfind("http://[::1]:", 0), 0U);
  EXPECT_EQ(link_events_sent(), std::vector<std::string>{"STOP " + link_->id()});

  // An empty host: a warning only, no request even with delete.
  LogCapture cap;
  sent_.clear();
  run([&]() -> Awaitable<void> { co_await c()._stop_link_capture(*link_, nullptr, true); });
  EXPECT_EQ(cap.messages(LogLevel::kWarning),
            std::vector<std::string>{"Unable to stop link capture for link " + link_->id() +
                                     ": compute host unavailable"});
  // Still the one request from the step before: without a host the stop ends early, even though
  // deletion was asked for.
  EXPECT_EQ(pktsplit_.requests().size(), 1U);
  EXPECT_TRUE(link_events_sent().empty());

  // A stop of a link that is not started says and asks nothing.
  c()._force_link_transition(*link_, LinkState::STOPPED);
  clear_calls();
  LogCapture quiet;
  run([&]() -> Awaitable<void> { co_await c().stop_link_capture(s(), link_->id()); });
  EXPECT_TRUE(f1_->script().calls().empty());
  EXPECT_TRUE(quiet.messages(LogLevel::kDebug).empty());
}

TEST_F(LinkCapturesTest, StopOnDisconnectedFirstHostWarnsAndCallsNothing) {
  start_link();
  f1_->connected = false;
  LogCapture cap;
  run([&]() -> Awaitable<void> { co_await c().stop_link_capture(s(), link_->id()); });
  // Two warnings are expected, but the text of only the last, the one about the capture, is fixed
  // here.
  EXPECT_EQ(cap.messages(LogLevel::kWarning).size(), 2U);
  EXPECT_EQ(cap.messages(LogLevel::kWarning).back(),
            "Unable to stop link capture for link " + link_->id() + ": compute host unavailable");
  EXPECT_TRUE(f1_->script().calls().empty());
  EXPECT_TRUE(link_events_sent().empty());
}

// A caller that asks for deletion gets the pktsplit error, and the STOP event is sent only when
// the whole sequence succeeded. A 404 counts as success because the stored capture is gone either
// way.
TEST_F(LinkCapturesTest, PktsplitFailuresReachTheCallerAndTheLinkStopGoesOn) {
  start_link();
  struct Case {
    const char* name;
    unsigned status;
    std::optional<std::string> key;  // replaces the link's key when set
    std::string error;               // "" success, else "ApiRequestError <status>" or "ValueError"
  };
  const Case cases[] = {
      {"stored capture gone", 404, {}, ""},
      {"pktsplit fails", 500, {}, "ApiRequestError 500"},
      {"key that is no UUID never reaches the path", 200, std::string("../../admin"), "ValueError"},
  };
  const auto requests_before = pktsplit_.requests().size();
  // Grows only for rows whose key is valid. Starting from n, the 404 row gives n+1 and the 500 row
  // n+2, and the bad key leaves it at n+2 because it is refused before a request is made.
  std::size_t expected_requests = requests_before;
  for (const Case& k : cases) {
    pktsplit_status_ = k.status;
    const auto saved = link_->link_capture_key();
    // Replaces the key on the shared link, so the saved one is put back at the end of the row; the
    // stop after the loop needs a valid key.
    if (k.key) link_->set_link_capture_key(k.key);
    sent_.clear();
    std::string error;
    run([&]() -> Awaitable<void> {
      try {
        auto first = hosts().front();
        co_await c()._stop_link_capture(*link_, first, true);
      } catch (const ApiRequestError& e) {
        error = "ApiRequestError " + std::to_string(e.status());
      } catch (const common::ValueError&) {
        error = "ValueError";
      }
    });
    if (!k.key) ++expected_requests;
    EXPECT_EQ(error, k.error) << k.name;
    EXPECT_EQ(pktsplit_.requests().size(), expected_requests) << k.name;
    EXPECT_EQ(link_events_sent().size(), error.empty() ? 1U : 0U) << k.name;
    link_->set_link_capture_key(saved);
  }
  // The stop of the link logs the failure and stops the link anyway.
  pktsplit_status_ = 500;
  clear_calls();
  // The capture is created after the table so that only the link's own stop is counted.
  LogCapture cap;
  run([&]() -> Awaitable<void> { co_await stop(); });
  EXPECT_EQ(c()._get_link_state(link_->id()), LinkState::STOPPED);
  ASSERT_EQ(cap.messages(LogLevel::kError).size(), 1U);
  // Only the start of the line is compared, since the rest is the text of the request error.
  EXPECT_EQ(cap.messages(LogLevel::kError)[0].rfind("Unable to stop link capture for link " +
                                                        link_->id() + ": (ApiRequestError) ",
                                                    0),
            0U);
  // The second host is still stopped, so a failed deletion does not cut the link's stop short.
  EXPECT_EQ(f2_->script().methods(), std::vector<std::string>{"link.stop"});
}

TEST_F(LinkCapturesTest, PktsplitThatNeverAnswersIsBoundedByTheRequestTimeout) {
  tests::support::FakeHttpServer silent({.host = "::1"});
  // The answer would take 30 seconds against a request timeout of 300 ms, so the timeout must end
  // the request.
  silent.On("DELETE", "/api/internal/pcap/{key}", {.status = 200, .delay = std::chrono::seconds(30)});
  silent.Start();
  start_link();
  c()._pktsplit_url = silent.url();
  c()._pktsplit_timeout = std::chrono::milliseconds(300);
  // Starts at -1 to tell "nothing was thrown" from the 0 expected below, which is the status of a
  // request that got no HTTP answer.
  long status = -1;
  run([&]() -> Awaitable<void> {
    try {
      auto first = hosts().front();
      co_await c()._stop_link_capture(*link_, first, true);
    } catch (const ApiRequestError& e) {
      status = e.status();
    }
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(link_events_sent().empty());
  silent.Stop();
}

// The host's answer is passed on unchanged, including an empty object, and a link that is not
// started is refused with a warning.
TEST_F(LinkCapturesTest, StatusIsTheHostsValueOfARunningLink) {
  place();
  LogCapture cap;
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await c().status_link_capture(s(), link_->id()); }),
               common::LinkNotRunning);
  EXPECT_EQ(cap.messages(LogLevel::kWarning),
            std::vector<std::string>{"Unable to get link capture status for unstarted link " + link_->id()});
  start_link();
  for (const Dict& value : {Dict::object(), Dict{{"packets", 12}, {"running", true}}}) {
    f1_->script().push_result("status_link_capture", value);
    Dict got;
    run([&]() -> Awaitable<void> { got = co_await c().status_link_capture(s(), link_->id()); });
    EXPECT_EQ(got, value);
  }
}

// The condition edge cases in order, on a running link.
TEST_F(LinkCapturesTest, ConditionSequence) {
  // The steps share one link and are not independent: each starts from the condition stored by the
  // one before, so moving or removing a row changes what the later ones must expect.
  start_link();
  // Deliberately a smaller object than the stored condition, so that the operational part of a
  // reply can be told from the stored part.
  f1_->script().set_default("get_link_condition", Dict{{"latency", 5}});
  struct Step {
    const char* name;
    const char* op;  // set, get, get-op, delete
    Dict data;
    std::vector<std::string> host;  // methods on the first host
    Dict host_data;                 // data of a set_link_condition call
    Dict stored, reply;
    std::vector<std::string> events;
  };
  const Dict lj{{"latency", 10}, {"jitter", 2}};
  // The stored condition keeps the enabled flag, but the host is never sent it: false turns into
  // delete_link_condition, and true into set_link_condition with the remaining keys.
  const Dict ljf{{"latency", 10}, {"jitter", 2}, {"enabled", false}};
  const Dict ljfl{{"latency", 10}, {"jitter", 2}, {"enabled", false}, {"loss", 1}};
  const Dict ljtl{{"latency", 10}, {"jitter", 2}, {"enabled", true}, {"loss", 1}};
  const Dict l5{{"latency", 5}, {"jitter", 2}, {"enabled", true}, {"loss", 1}};
  // The host's values are added under a key of their own and do not overwrite the stored ones.
  Dict l5op = l5;
  l5op["operational"] = Dict{{"latency", 5}};
  // New keys are merged into the stored ones. After latency 10 and jitter 2, enabled false removes
  // the condition on the host but keeps both values. Setting loss 1 then still leads to a delete,
  // because the stored flag is false. Only enabled true sends latency 10, jitter 2 and loss 1 to
  // the host.
  const Step steps[] = {
      {"set without enabled", "set", lj, {"set_link_condition"}, lj, lj, lj, {"COND " + lj.dump()}},
      {"enabled false removes", "set", Dict{{"enabled", false}}, {"delete_link_condition"}, Dict(), ljf, ljf,
       {"COND " + ljf.dump()}},
      {"stored false still applies", "set", Dict{{"loss", 1}}, {"delete_link_condition"}, Dict(), ljfl, ljfl,
       {"COND " + ljfl.dump()}},
      {"enabled true sends all but enabled", "set", Dict{{"enabled", true}}, {"set_link_condition"},
       Dict{{"latency", 10}, {"jitter", 2}, {"loss", 1}}, ljtl, ljtl, {"COND " + ljtl.dump()}},
      {"fewer keys keep the others", "set", Dict{{"latency", 5}}, {"set_link_condition"},
       Dict{{"latency", 5}, {"jitter", 2}, {"loss", 1}}, l5, l5, {"COND " + l5.dump()}},
      {"read stored only", "get", Dict(), {}, Dict(), l5, l5, {}},
      {"read with operational", "get-op", Dict(), {"get_link_condition"}, Dict(), l5, l5op, {}},
      {"remove", "delete", Dict(), {"delete_link_condition"}, Dict(), Dict(), Dict(), {"COND {}"}},
      {"read after remove", "get", Dict(), {}, Dict(), Dict(), Dict::object(), {}},
  };
  for (const Step& k : steps) {
    clear_calls();
    sent_.clear();
    // A separate copy is passed in, so that a merge done inside the caller's own object would show
    // up in the comparison below.
    const Dict caller_data = k.data;
    Dict reply;
    run([&]() -> Awaitable<void> {
      const std::string op = k.op;
      if (op == "set") reply = co_await c().set_link_condition(s(), link_->id(), caller_data, false);
      if (op == "get") reply = co_await c().get_link_condition(s(), link_->id(), false);
      if (op == "get-op") reply = co_await c().get_link_condition(s(), link_->id(), true);
      if (op == "delete") co_await c().delete_link_condition(s(), link_->id());
    });
    EXPECT_EQ(caller_data, k.data) << k.name;
    EXPECT_EQ(f1_->script().methods(), k.host) << k.name;
    EXPECT_TRUE(f2_->script().calls().empty()) << k.name;
    // A null host_data marks steps that send no set_link_condition, where there is no call to look
    // at.
    if (!k.host_data.is_null()) {
      EXPECT_EQ(f1_->script().calls_of("set_link_condition").at(0).args["data"], k.host_data) << k.name;
    }
    EXPECT_EQ(link_->conditioning().is_null() ? Dict() : link_->conditioning(), k.stored) << k.name;
    if (std::string(k.op) != "delete") {
      // A reply is an object even when nothing is stored, so a null expectation is read as an
      // empty one.
      EXPECT_EQ(reply, k.reply.is_null() ? Dict::object() : k.reply) << k.name;
    }
    EXPECT_EQ(link_events_sent(), k.events) << k.name;
  }
}

// The stored condition does not depend on a running link. On a stopped or unplaced link, set and
// delete still store and send their event and only the host call is left out; on a stopped link a
// debug line says so.
TEST_F(LinkCapturesTest, ConditionsOnStoppedOrUnplacedLinksAndRefusedData) {
  place();
  // Stopped link: operational reads empty with the debug line; removal still stores and sends.
  {
    LogCapture cap;
    Dict reply;
    const Dict latency{{"latency", 1}};
    run([&]() -> Awaitable<void> {
      co_await c().set_link_condition(s(), link_->id(), latency, false);
      reply = co_await c().get_link_condition(s(), link_->id(), true);
      co_await c().delete_link_condition(s(), link_->id());
    });
    EXPECT_EQ(reply, (Dict{{"latency", 1}, {"operational", Dict::object()}}));
    EXPECT_EQ(cap.messages(LogLevel::kDebug),
              (std::vector<std::string>{
                  "Unable to set link condition for unstarted link " + link_->id(),
                  "Unable to get link condition for unstarted link " + link_->id(),
                  "Unable to delete link condition for unstarted link " + link_->id()}));
    EXPECT_TRUE(link_->conditioning().is_null());
    EXPECT_EQ(link_events_sent(), (std::vector<std::string>{"COND {\"latency\":1}", "COND {}"}));
    EXPECT_TRUE(f1_->script().calls().empty());
  }
  // End A without a host: stored and sent, no host call, nothing logged by the set.
  na_->set_deployment(nullptr);
  sent_.clear();
  {
    LogCapture cap;
    const Dict loss{{"loss", 3}};
    run([&]() -> Awaitable<void> { co_await c().set_link_condition(s(), link_->id(), loss, false); });
    EXPECT_TRUE(cap.messages(LogLevel::kDebug).empty());
    EXPECT_TRUE(cap.messages(LogLevel::kWarning).empty());
    EXPECT_EQ(link_->conditioning(), (Dict{{"loss", 3}}));
    EXPECT_EQ(link_events_sent().size(), 1U);
  }
  // Refused data changes nothing and sends nothing.
  sent_.clear();
  Dict big = Dict::object();
  // The string alone fills the limit, and the key, quotes and braces add 11 bytes when it is
  // written as JSON, so the whole is over.
  big["blob"] = std::string(CoreController::kMaxConditioningBytes, 'x');
  // The first two rows show that enabled must be a real boolean: neither the text "false" nor 0 is
  // converted. The array and the bare string are refused because a condition has to be an object.
  for (const Dict& bad : {Dict{{"enabled", "false"}}, Dict{{"enabled", 0}}, Dict::array({1, 2}),
                          Dict("latency"), big}) {
    EXPECT_THROW(run([&]() -> Awaitable<void> {
                   co_await c().set_link_condition(s(), link_->id(), bad, false);
                 }),
                 common::ValueError)
        << bad.dump().substr(0, 40);
  }
  // This is the value stored by the block above; none of the refused data was merged into it.
  EXPECT_EQ(link_->conditioning(), (Dict{{"loss", 3}}));
  EXPECT_TRUE(link_events_sent().empty());
}

// The host is asked first, and the condition is stored and sent only after it agreed. If it
// refuses, the error reaches the caller and latency stays at 1, so the stored condition never
// claims something the host did not accept.
TEST_F(LinkCapturesTest, HostFailureKeepsConditionUnchangedAndUnsent) {
  start_link();
  link_->set_conditioning(Dict{{"latency", 1}});
  // Both errors are queued in advance, one for each of the two calls below.
  f1_->script().push_error("set_link_condition", common::LLDError("tc refused"));
  f1_->script().push_error("delete_link_condition", common::LLDError("tc refused"));
  const Dict latency{{"latency", 2}};
  EXPECT_THROW(run([&]() -> Awaitable<void> {
                 co_await c().set_link_condition(s(), link_->id(), latency, false);
               }),
               common::LLDError);
  EXPECT_THROW(run([&]() -> Awaitable<void> { co_await c().delete_link_condition(s(), link_->id()); }),
               common::LLDError);
  EXPECT_EQ(link_->conditioning(), (Dict{{"latency", 1}}));
  EXPECT_TRUE(link_events_sent().empty());
}

}  // namespace
}  // namespace orvek_core::controller
