#include "pkg/dispatcher/hub.h"

#include <gtest/gtest.h>

#include "pkg/kit/log.h"

namespace pkg::dispatcher {
namespace {

Key K(int n) {
  Key k{};
  k[15] = static_cast<std::uint8_t>(n);
  k[0] = 0xa0;
  return k;
}

std::shared_ptr<Outbox> Box() { return std::make_shared<Outbox>(OutboxLimits{}, nullptr, nullptr); }

// Everything queued on an outbox so far, as "type:payload" strings.
std::vector<std::string> Drain(Outbox& box) {
  std::vector<MessagePtr> out;
  while (box.Take(out, 1 << 20) > 0) {
  }
  std::vector<std::string> r;
  for (auto& m : out) r.push_back(std::to_string(m->type()) + ":" + std::string(m->payload()));
  return r;
}

MessagePtr Output(const Key& k, std::string text, int type = kBinary) {
  return Message::Owning(type, k, std::move(text));
}
// Frontend input as the hub builds it: the key in front of the typed bytes.
MessagePtr Input(const Key& k, const std::string& text) {
  std::string bytes(reinterpret_cast<const char*>(k.data()), k.size());
  return Message::Owning(kText, k, bytes + text);
}
std::string InputSeen(const Key& k, const std::string& text) {
  return "1:" + std::string(reinterpret_cast<const char*>(k.data()), k.size()) + text;
}

struct HubFixture : ::testing::Test {
  Hub hub;
  std::shared_ptr<ComputeConn> Producer(std::optional<Key> cid, ConnType t = ConnType::kConsole) {
    return hub.AddCompute(t, cid, "10.0.0.1:4000", "", Box());
  }
  std::shared_ptr<Outbox> Frontend(const Key& k, ConnType t = ConnType::kConsole) {
    auto b = Box();
    hub.AddFrontend(k, t, b);
    return b;
  }
};

TEST_F(HubFixture, OutputReachesEveryFrontendOfItsKeyAndNothingElse) {
  auto p = Producer(K(100));
  auto a1 = Frontend(K(1)), a2 = Frontend(K(1)), b = Frontend(K(2));
  hub.FromCompute(*p, Output(K(1), "one"));
  hub.FromCompute(*p, Output(K(2), "two"));
  hub.FromCompute(*p, Output(K(3), "nobody"));  // no frontend: dropped
  hub.FromCompute(*p, Output(K(1), ""));        // a bare key is an empty message
  EXPECT_EQ(Drain(*a1), (std::vector<std::string>{"2:one", "2:"}));
  EXPECT_EQ(Drain(*a2), (std::vector<std::string>{"2:one", "2:"}));
  EXPECT_EQ(Drain(*b), (std::vector<std::string>{"2:two"}));
  EXPECT_TRUE(Drain(*p->out).empty());
  EXPECT_TRUE(hub.OwnerOf(K(3)).has_value());  // learnt all the same

  hub.RemoveFrontend(K(1), a1.get());
  hub.FromCompute(*p, Output(K(1), "again"));
  EXPECT_EQ(Drain(*a2), (std::vector<std::string>{"2:again"}));
  EXPECT_TRUE(Drain(*a1).empty());
  hub.RemoveFrontend(K(1), a2.get());
  EXPECT_EQ(hub.frontend_key_count(), 1u);  // the last socket took the key's entry with it
}

TEST_F(HubFixture, FirstProducerWinsAKeyUntilItGoes) {
  auto a = Producer(K(100)), b = Producer(K(101)), nocid = Producer(std::nullopt);
  auto pcap = Producer(std::nullopt, ConnType::kPcap);
  hub.FromCompute(*a, Output(K(1), "from a"));
  hub.FromCompute(*b, Output(K(1), "from b"));  // already owned by a
  hub.FromFrontend(Input(K(1), "ls\n"));
  EXPECT_EQ(Drain(*a->out), (std::vector<std::string>{InputSeen(K(1), "ls\n")}));
  EXPECT_TRUE(Drain(*b->out).empty());
  EXPECT_TRUE(Drain(*nocid->out).empty());
  EXPECT_TRUE(Drain(*pcap->out).empty());

  hub.RemoveCompute(*a);
  EXPECT_FALSE(hub.OwnerOf(K(1)).has_value());
  hub.FromCompute(*b, Output(K(1), "from b again"));
  hub.FromFrontend(Input(K(1), "x"));
  EXPECT_EQ(Drain(*b->out), (std::vector<std::string>{InputSeen(K(1), "x")}));
  EXPECT_TRUE(Drain(*nocid->out).empty());
}

// Keystrokes are a user's: each producer gets those of the consoles it streams and nothing
// else, whether or not it gave a compute id.
TEST_F(HubFixture, KeystrokesReachOnlyTheProducerOfTheirConsole) {
  struct Case {
    const char* what;
    std::optional<Key> first, second;
  };
  const Case cases[] = {
      {"both with ids", K(100), K(101)},
      {"the typist's producer without id", std::nullopt, K(101)},
      {"the other producer without id", K(100), std::nullopt},
      {"neither with an id", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Hub h;
    auto one = h.AddCompute(ConnType::kConsole, c.first, "10.0.0.1:4000", "", Box());
    auto two = h.AddCompute(ConnType::kConsole, c.second, "10.0.0.2:4000", "", Box());
    h.FromCompute(*one, Output(K(1), "login: "));
    h.FromCompute(*two, Output(K(2), "login: "));
    h.FromFrontend(Input(K(1), "secret-password\r"));
    EXPECT_EQ(Drain(*one->out), (std::vector<std::string>{InputSeen(K(1), "secret-password\r")})) << c.what;
    EXPECT_TRUE(Drain(*two->out).empty()) << c.what;
    h.FromFrontend(Input(K(2), "ls\r"));
    EXPECT_TRUE(Drain(*one->out).empty()) << c.what;
    EXPECT_EQ(Drain(*two->out), (std::vector<std::string>{InputSeen(K(2), "ls\r")})) << c.what;
  }
}

TEST_F(HubFixture, TheEndOfAProducerForgetsItsOwnKeysOnly) {
  auto n1 = Producer(std::nullopt), n2 = Producer(std::nullopt), c = Producer(K(100));
  hub.FromCompute(*n1, Output(K(1), ""));
  hub.FromCompute(*n2, Output(K(2), ""));
  hub.FromCompute(*c, Output(K(3), ""));
  hub.RemoveCompute(*n1);
  EXPECT_FALSE(hub.OwnerOf(K(1)).has_value());
  EXPECT_TRUE(hub.OwnerOf(K(2)).has_value());  // another producer without id keeps its keys
  EXPECT_TRUE(hub.OwnerOf(K(3)).has_value());
  hub.FromFrontend(Input(K(2), "y"));
  EXPECT_EQ(Drain(*n2->out).size(), 1u);
  hub.RemoveCompute(*c);
  EXPECT_FALSE(hub.OwnerOf(K(3)).has_value());
  EXPECT_EQ(hub.compute_count(), 1u);
}

TEST_F(HubFixture, InputForAnUnknownKeyIsDroppedWithALogLine) {
  pkg::kit::log::Capture cap;
  auto a = Producer(K(100)), b = Producer(K(101)), nocid = Producer(std::nullopt);
  auto pcap = Producer(std::nullopt, ConnType::kPcap);
  hub.FromCompute(*a, Output(K(2), "owned"));
  hub.FromFrontend(Input(K(1), "typed early"));
  for (const auto* p : {&a, &b, &nocid, &pcap}) EXPECT_TRUE(Drain(*(*p)->out).empty());
  EXPECT_TRUE(cap.contains("console key " + KeyText(K(1)).substr(0, 8) + "... not found, input dropped"));
  EXPECT_FALSE(cap.contains(KeyText(K(1))));
  // Pings still go to every producer.
  hub.FromFrontend(Message::Owning(kPing, K(0), ""));
  for (const auto* p : {&a, &b, &nocid, &pcap}) EXPECT_EQ(Drain(*(*p)->out).size(), 1u);
}

TEST_F(HubFixture, CaptureProducersTeachNoKeysAndFeedNoWatchers) {
  auto pcap = Producer(std::nullopt, ConnType::kPcap);
  auto f = Frontend(K(7), ConnType::kPcap);
  hub.SetProgress(K(7), std::make_shared<Progress>(Progress::ParseBody("x\n")));
  EXPECT_EQ(hub.FromCompute(*pcap, Output(K(7), "{\"no\":1}", kText)), nullptr);
  EXPECT_EQ(hub.FromCompute(*pcap, Output(K(7), "", kText)), nullptr);
  EXPECT_EQ(Drain(*f), (std::vector<std::string>{"1:{\"no\":1}", "1:"}));
  EXPECT_FALSE(hub.OwnerOf(K(7)).has_value());

  auto console = Producer(K(100));
  EXPECT_NE(hub.FromCompute(*console, Output(K(7), "")), nullptr);
  EXPECT_TRUE(hub.RemoveProgress(K(7)));
  EXPECT_FALSE(hub.RemoveProgress(K(7)));
  EXPECT_EQ(hub.FromCompute(*console, Output(K(7), "")), nullptr);
}

// A console that prints its boot line before anyone watches it: the watcher registered after
// it still sees the line, once, and the output after reaches the watcher as usual.
TEST_F(HubFixture, AWatcherSeesWhatTheConsolePrintedBeforeItCame) {
  auto p = Producer(K(100));
  EXPECT_EQ(hub.FromCompute(*p, Output(K(9), "booting\r\nrou")), nullptr);
  EXPECT_EQ(hub.FromCompute(*p, Output(K(9), "ter login: \r\n")), nullptr);
  EXPECT_GT(hub.recent_bytes(K(9)), 0u);
  std::vector<Upstream> replayed;
  ASSERT_EQ(hub.SetProgress(K(9), std::make_shared<Progress>(Progress::ParseBody("login:\n")), {}, &replayed),
            Hub::SetProgressResult::kStored);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].id, K(9));
  EXPECT_EQ(replayed[0].line, "router login: ");
  EXPECT_EQ(hub.recent_bytes(K(9)), 0u);  // read once, then gone

  auto watcher = hub.FromCompute(*p, Output(K(9), "router login: \r"));
  ASSERT_NE(watcher, nullptr);
  std::vector<Upstream> later;
  watcher->ProcessMessage("router login: \r", K(9), later);
  EXPECT_EQ(later.size(), 1u);
  EXPECT_EQ(hub.recent_bytes(K(9)), 0u) << "a watched console's output is the watcher's alone";

  // Ending the watch forgets the output before it: the next boot's watcher starts afresh.
  ASSERT_TRUE(hub.RemoveProgress(K(9)));
  hub.FromCompute(*p, Output(K(9), "router login: \r"));
  EXPECT_FALSE(hub.RemoveProgress(K(9)));
  EXPECT_EQ(hub.recent_bytes(K(9)), 0u);
}

// What is kept per console is bounded and the newest: a line printed long before drops out,
// the last one stays; a producer that goes takes its consoles' output with it.
TEST_F(HubFixture, KeptOutputIsTheNewestAndBounded) {
  auto p = Producer(K(100));
  hub.FromCompute(*p, Output(K(4), "old login: \r"));
  const std::string filler(1000, 'x');
  for (int i = 0; i < 20; ++i) hub.FromCompute(*p, Output(K(4), filler + "\r"));
  hub.FromCompute(*p, Output(K(4), "new login: \r"));
  EXPECT_GE(hub.recent_bytes(K(4)), Hub::kRecentBytes);
  EXPECT_LT(hub.recent_bytes(K(4)), 2 * Hub::kRecentBytes);
  std::vector<Upstream> replayed;
  hub.SetProgress(K(4), std::make_shared<Progress>(Progress::ParseBody("login:\n")), {}, &replayed);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].line, "new login: ");

  for (int i = 0; i < 4; ++i) hub.FromCompute(*p, Output(K(5), std::string(3 * Hub::kRecentBytes, 'y')));
  EXPECT_GE(hub.recent_bytes(K(5)), Hub::kRecentBytes);
  EXPECT_LE(hub.recent_bytes(K(5)), 2 * Hub::kRecentBytes);
  hub.RemoveCompute(*p);
  EXPECT_EQ(hub.recent_bytes(K(5)), 0u);
}

TEST_F(HubFixture, StateTextListsProducersAndKeys) {
  Producer(std::nullopt, ConnType::kPcap);
  auto f = Frontend(K(1));
  Frontend(K(1), ConnType::kPcap);  // a later socket does not change the entry's type
  EXPECT_EQ(hub.String(), "computes [10.0.0.1:4000/PCAP,] clients [a0000000.../Console/2,]");
}

// A crowd of frontends, producers and watchers comes and goes: the hub's tables end empty and
// give their buckets back, and a second crowd finds the same small tables.
TEST_F(HubFixture, TablesHoldNothingOnceACrowdHasGone) {
  const std::size_t empty = hub.TableBuckets();
  Key k{};
  auto key_of = [&k](int i) {
    k[0] = 0xb0;
    k[1] = static_cast<std::uint8_t>(i >> 8);
    k[2] = static_cast<std::uint8_t>(i);
    return k;
  };
  for (int round = 0; round < 2; ++round) {
    std::vector<std::pair<Key, std::shared_ptr<Outbox>>> fronts;
    std::vector<std::shared_ptr<ComputeConn>> producers;
    for (int i = 0; i < 3000; ++i) fronts.emplace_back(key_of(i), Frontend(key_of(i)));
    for (int i = 0; i < 3000; i += 2) fronts.emplace_back(key_of(i), Frontend(key_of(i)));  // a second socket
    for (int i = 0; i < 200; ++i) {
      producers.push_back(Producer(key_of(60000 + i)));
      hub.FromCompute(*producers.back(), Output(key_of(i), "x"));  // teaches key i
      ASSERT_EQ(hub.SetProgress(key_of(i), std::make_shared<Progress>(Progress::ParseBody("a\n"))),
                Hub::SetProgressResult::kStored);
    }
    EXPECT_EQ(hub.frontend_socket_count(), 4500u);
    EXPECT_GT(hub.TableBuckets(), 4500u);
    for (auto& [key, box] : fronts) hub.RemoveFrontend(key, box.get());
    for (auto& p : producers) hub.RemoveCompute(*p);
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(hub.RemoveProgress(key_of(i)));
    EXPECT_EQ(hub.frontend_socket_count(), 0u);
    EXPECT_EQ(hub.frontend_key_count(), 0u);
    EXPECT_EQ(hub.compute_count(), 0u);
    EXPECT_EQ(hub.progress_count(), 0u);
    EXPECT_FALSE(hub.OwnerOf(key_of(0)));
    EXPECT_LE(hub.TableBuckets(), empty + 64) << "round " << round;
  }
}

// Half the frontends go: the key table shrinks with them rather than keep its peak size.
TEST_F(HubFixture, KeyTableShrinksAsMostFrontendsLeave) {
  std::vector<std::pair<Key, std::shared_ptr<Outbox>>> fronts;
  for (int i = 0; i < 4096; ++i) {
    Key k{};
    k[0] = 0xc0;
    k[1] = static_cast<std::uint8_t>(i >> 8);
    k[2] = static_cast<std::uint8_t>(i);
    fronts.emplace_back(k, Frontend(k));
  }
  const std::size_t peak = hub.TableBuckets();
  for (std::size_t i = 0; i + 64 < fronts.size(); ++i) hub.RemoveFrontend(fronts[i].first, fronts[i].second.get());
  EXPECT_EQ(hub.frontend_key_count(), 64u);
  EXPECT_LT(hub.TableBuckets() * 8, peak);
}

TEST(Message, SplitAndKeyText) {
  EXPECT_FALSE(SplitMessage(std::string(15, 'a')).has_value());
  auto s = SplitMessage(std::string(16, 'a'));
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->rest.empty());
  const std::string text = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (std::string form : {text, "{" + text + "}", "urn:uuid:" + text,
                           std::string("6BA7B8109DAD11D180B400C04FD430C8")}) {
    auto k = ParseKey(form);
    ASSERT_TRUE(k.has_value()) << form;
    EXPECT_EQ(KeyText(*k), text);
  }
  for (std::string bad : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
                          "6ba7b810-9dad-11d1-80b4-00c04fd430cg"}) {
    EXPECT_FALSE(ParseKey(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace pkg::dispatcher
