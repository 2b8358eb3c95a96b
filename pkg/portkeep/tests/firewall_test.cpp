// The chains, the entries of each rule and the application of desired maps, against a stand-in
// of the packet-filter command that records every argument list.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tuple>

#include "pkg/portkeep/firewall.h"
#include "pkg/portkeep/portkeep.h"
#include "pkg/portkeep/tests/test_support.h"
#include "tests/support/daemon_process.h"

namespace pkg::portkeep {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::EventLog;
using testing::FakeIptables;
using namespace std::chrono_literals;

// The external port goes in twice, as the translation's fromPort and as the rule's own port, which
// is also the key the tests use in a RuleMap. The labels appear in logged rule text, which starts
// lab/r1:tcp/2222 for a TCP rule at 2222.
Rule dnatRule(Protocol proto, int from, int to, std::string addr) {
  Rule r{.dnat = {.proto = proto, .fromPort = from, .toPort = to, .ipv4Address = std::move(addr)}, .port = from};
  r.db.LabTitle = "lab";
  r.db.NodeLabel = "r1";
  return r;
}

// A screen rule leaves dnat at its defaults. Applying it opens a listener on the port and one
// acceptance in the input chain, with no translation.
Rule vncRule(int port, std::string key) {
  Rule r{.port = port, .ruleType = RuleType::kVNC};
  r.db.LabTitle = "lab";
  r.db.NodeLabel = "r1";
  r.db.VNCkey = std::move(key);
  return r;
}

// True when a TCP connection to the loopback port is established. The kernel completes the
// handshake for a listening socket before the program accepts it, so this shows that a listener
// exists, not that a client was served. If the socket call fails, connect fails on the bad
// descriptor and the result is false.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class FirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.BridgeIface = "bridge0";
    c.NATiface = "natbr0";
    // No dispatcher: a client of a screen port is closed after its failed dial.
    c.Address = "127.0.0.1";
    c.DispatcherPort = tests::support::FreeLoopbackPort();
    pk_ = std::make_unique<Portkeep>(c, "portkeep", events_.log());
    // The fake has to be in place before initializeFirewall, which already runs the command.
    pk_->setIptables(fake_.options());
    ASSERT_TRUE(pk_->initializeFirewall().ok());
    // Reading the calls also empties the record, so the chain set-up does not appear in what a
    // test expects. The tests below rely on this between their steps.
    fake_.calls();
  }

  // Messages in the order they were logged, for tests that compare the order of different events.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events_.events()) out.push_back(e["message"]);
    return out;
  }

  // The fake and the log are declared before pk_ and so destroyed after it: the Portkeep runs the
  // one and writes to the other while it lives.
  FakeIptables fake_;
  EventLog events_;
  std::unique_ptr<Portkeep> pk_;
};

TEST_F(FirewallTest, EntriesOfADnatRule) {
  // The nat chain is listed first to find an entry already at the external port. Of the two
  // acceptances, the one in Quelm_LVI carries the port after translation, 53, and the one in Quelm
  // the external port, 5353.
  ASSERT_TRUE(pk_->addRule({.proto = Protocol::kUDP, .fromPort = 5353, .toPort = 53, .ipv4Address = "192.0.2.10"}).ok());
  EXPECT_THAT(fake_.calls(),
              ElementsAre("-t nat -S Quelm_PRE",
                          "-t nat -A Quelm_PRE -i bridge0 -p udp --dport 5353 --jump DNAT --to 192.0.2.10:53",
                          "-t filter -A Quelm_LVI -i bridge0 -p udp -d 192.0.2.10 --dport 53 --jump ACCEPT",
                          "-t filter -A Quelm -i natbr0 -p udp -d 192.0.2.10 --dport 5353 --jump ACCEPT"));
  // setCheck decides what the fake answers to -C. The rule removed here was never added through
  // pk_, so removeRule goes by that answer and not by the rules it has in force.
  fake_.setCheck(true);
  ASSERT_TRUE(pk_->removeRule({.proto = Protocol::kTCP, .fromPort = 2222, .toPort = 22, .ipv4Address = "10.0.0.5"}).ok());
  EXPECT_THAT(fake_.calls(),
              ElementsAre("-t nat -C Quelm_PRE -i bridge0 -p tcp --dport 2222 --jump DNAT --to 10.0.0.5:22",
                          "-t nat -D Quelm_PRE -i bridge0 -p tcp --dport 2222 --jump DNAT --to 10.0.0.5:22",
                          "-t filter -D Quelm_LVI -i bridge0 -p tcp -d 10.0.0.5 --dport 22 --jump ACCEPT",
                          "-t filter -D Quelm -i natbr0 -p tcp -d 10.0.0.5 --dport 2222 --jump ACCEPT"));
  // When the check says no, the removal ends there: one call, no deletion and an error for the
  // caller.
  fake_.setCheck(false);
  EXPECT_EQ(pk_->removeRule({.proto = Protocol::kTCP, .fromPort = 2222, .toPort = 22, .ipv4Address = "10.0.0.5"}).error(),
            "rule does not exist");
  EXPECT_EQ(fake_.calls().size(), 1u);
}

TEST_F(FirewallTest, AnEntryAlreadyAtTheExternalPort) {
  // As the command lists an entry made by an earlier run.
  fake_.setList("-N Quelm_PRE\n-A Quelm_PRE -i bridge0 -p tcp -m tcp --dport 2222 -j DNAT --to-destination 10.0.0.5:22\n");
  // "--dport 22 " is not in the entry for 2222.
  ASSERT_TRUE(pk_->addRule({.proto = Protocol::kTCP, .fromPort = 22, .toPort = 22, .ipv4Address = "10.0.0.5"}).ok());
  // Four calls are the listing and the three additions, so port 22 was taken as free although 2222
  // begins with the same digits.
  EXPECT_EQ(fake_.calls().size(), 4u);

  // The same destination: in force as it is; only missing acceptances are added.
  EXPECT_EQ(pk_->addRule({.proto = Protocol::kTCP, .fromPort = 2222, .toPort = 22, .ipv4Address = "10.0.0.5"}).error(),
            kRuleExists);
  // The fake answers no to each -C, so each acceptance is checked and then added. The caller still
  // gets kRuleExists, because the translation itself was there and is not touched.
  EXPECT_THAT(fake_.calls(),
              ElementsAre("-t nat -S Quelm_PRE",
                          "-t filter -C Quelm_LVI -i bridge0 -p tcp -d 10.0.0.5 --dport 22 --jump ACCEPT",
                          "-t filter -A Quelm_LVI -i bridge0 -p tcp -d 10.0.0.5 --dport 22 --jump ACCEPT",
                          "-t filter -C Quelm -i natbr0 -p tcp -d 10.0.0.5 --dport 2222 --jump ACCEPT",
                          "-t filter -A Quelm -i natbr0 -p tcp -d 10.0.0.5 --dport 2222 --jump ACCEPT"));

  // Another destination: the stale entry goes as listed (its acceptances are looked for in
  // their chains, which list none here), the wanted ones come.
  ASSERT_TRUE(pk_->addRule({.proto = Protocol::kTCP, .fromPort = 2222, .toPort = 2022, .ipv4Address = "10.0.0.6"}).ok());
  // The deletion repeats the listing's spelling, -j and --to-destination, while additions use
  // --jump and --to. The stale translation goes before the new one comes, so the two never stand
  // at port 2222 together.
  EXPECT_THAT(fake_.calls(),
              ElementsAre("-t nat -S Quelm_PRE",
                          "-t nat -D Quelm_PRE -i bridge0 -p tcp -m tcp --dport 2222 -j DNAT --to-destination 10.0.0.5:22",
                          "-t filter -S Quelm_LVI", "-t filter -S Quelm",
                          "-t nat -A Quelm_PRE -i bridge0 -p tcp --dport 2222 --jump DNAT --to 10.0.0.6:2022",
                          "-t filter -A Quelm_LVI -i bridge0 -p tcp -d 10.0.0.6 --dport 2022 --jump ACCEPT",
                          "-t filter -A Quelm -i natbr0 -p tcp -d 10.0.0.6 --dport 2222 --jump ACCEPT"));
}

// An entry made with other settings (another -bridge) is deleted as it is listed, with its
// acceptances, and the wanted rule goes in at once: never a "rule does not exist" that leaves
// the port unserved and the rule added again every pass, and never an entry that only looks
// like the wanted one counted as in force.
TEST_F(FirewallTest, AStaleTranslationGoesAsListedWhateverBridgeMadeIt) {
  // The fake prints this one text for every -S, whatever table or chain is asked for, so entries
  // have to be picked by their chain. Two lines are near misses that must survive: the first
  // Quelm_LVI entry has another target address, and the first Quelm entry is udp.
  const std::string listing =
      "-N Quelm_PRE\n"
      "-A Quelm_PRE -i bridge9 -p tcp -m tcp --dport 2222 -j DNAT --to-destination 10.0.0.5:22\n"
      "-A Quelm_LVI -d 10.0.0.7/32 -i bridge9 -p tcp -m tcp --dport 22 -j ACCEPT\n"
      "-A Quelm_LVI -d 10.0.0.5/32 -i bridge9 -p tcp -m tcp --dport 22 -j ACCEPT\n"
      "-A Quelm -d 10.0.0.5/32 -i natbr0 -p udp -m udp --dport 2222 -j ACCEPT\n"
      "-A Quelm -d 10.0.0.5/32 -i natbr0 -p tcp -m tcp --dport 2222 -j ACCEPT\n";
  // The acceptances are found from the stale translation itself: in Quelm_LVI by its target and
  // port 22, in Quelm by its target and the external port 2222.
  const std::vector<std::string> removed = {
      "-t nat -S Quelm_PRE",
      "-t nat -D Quelm_PRE -i bridge9 -p tcp -m tcp --dport 2222 -j DNAT --to-destination 10.0.0.5:22",
      "-t filter -S Quelm_LVI",
      "-t filter -D Quelm_LVI -d 10.0.0.5/32 -i bridge9 -p tcp -m tcp --dport 22 -j ACCEPT",
      "-t filter -S Quelm",
      "-t filter -D Quelm -d 10.0.0.5/32 -i natbr0 -p tcp -m tcp --dport 2222 -j ACCEPT"};
  struct Case {
    std::string name;
    Rule wanted;
  };
  // The second rule differs from the listed translation in the input interface alone, bridge0
  // against bridge9, and that is enough for the entry to be replaced.
  const std::vector<Case> cases = {
      {"another destination", dnatRule(Protocol::kTCP, 2222, 2022, "10.0.0.6")},
      {"the same destination from another bridge", dnatRule(Protocol::kTCP, 2222, 22, "10.0.0.5")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.BridgeIface = "bridge0";
    cfg.NATiface = "natbr0";
    FakeIptables fake;
    EventLog events;
    Portkeep pk(cfg, "portkeep", events.log());
    pk.setIptables(fake.options());
    ASSERT_TRUE(pk.initializeFirewall().ok());
    fake.calls();
    fake.setList(listing);
    const Dnat& d = c.wanted.dnat;
    std::vector<std::string> want = removed;
    want.push_back(fmt::format("-t nat -A Quelm_PRE -i bridge0 -p tcp --dport 2222 --jump DNAT --to {}:{}", d.ipv4Address,
                               d.toPort));
    want.push_back(fmt::format("-t filter -A Quelm_LVI -i bridge0 -p tcp -d {} --dport {} --jump ACCEPT", d.ipv4Address,
                               d.toPort));
    want.push_back(fmt::format("-t filter -A Quelm -i natbr0 -p tcp -d {} --dport 2222 --jump ACCEPT", d.ipv4Address));

    const RuleMap desired = {{2222, c.wanted}};
    // Three passes must leave the calls of one. The fake goes on listing the stale entry after its
    // deletion, so a later pass that acted on the listing again would add calls and fail the
    // comparison.
    for (int pass = 0; pass < 3; ++pass) pk.applyRules(desired);
    EXPECT_EQ(fake.calls(), want);
    EXPECT_EQ(events.with("fw").size(), 1u) << events.text();
    EXPECT_TRUE(events.with("adding").empty()) << events.text();
    EXPECT_EQ(pk.rules().size(), 1u);
    // The size check above does not stop the test, and at() throws on a missing key, so the key is
    // looked for first.
    if (pk.rules().contains(2222)) {
      EXPECT_TRUE(pk.rules().at(2222).equal(c.wanted));
    }
  }
}

TEST(FirewallEntries, ListedTranslationsAreReadBackOnlyWhenWhole) {
  struct Case {
    std::string line;
    std::optional<std::string> want;  // proto/from/address:to/input interface
  };
  // Without -i the interface part is empty and the wanted text ends in a slash. The line with
  // 99999 is refused because ports end at 65535.
  const std::vector<Case> cases = {
      {"-A Quelm_PRE -i bridge0 -p udp -m udp --dport 5353 -j DNAT --to-destination 192.0.2.10:53",
       "udp/5353/192.0.2.10:53/bridge0"},
      {"-A Quelm_PRE -i bridge9 -p tcp -m tcp --dport 2222 -j DNAT --to-destination 10.0.0.5:22", "tcp/2222/10.0.0.5:22/bridge9"},
      {"-A Quelm_PRE -p tcp -m tcp --dport 2222 -j DNAT --to-destination 10.0.0.5:22", "tcp/2222/10.0.0.5:22/"},
      // Not a listed entry: no "-A" and chain before the arguments.
      {"-i bridge0 -p tcp -m tcp --dport 2222 -j DNAT --to-destination 10.0.0.5:22", std::nullopt},
      // Another program's shapes: no destination, a port range, a protocol of its own.
      {"-A Quelm_PRE -p tcp -m tcp --dport 2222 -j REDIRECT --to-ports 22", std::nullopt},
      {"-A Quelm_PRE -p tcp -m tcp --dport 2222 -j DNAT --to-destination 10.0.0.5:22-23", std::nullopt},
      {"-A Quelm_PRE -p sctp -m sctp --dport 2222 -j DNAT --to-destination 10.0.0.5:22", std::nullopt},
      {"-A Quelm_PRE -p tcp --dport 99999 -j DNAT --to-destination 10.0.0.5:22", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto t = ParsePreLine(c.line);
    // This has to be an ASSERT: once both sides agree, c.want can be dereferenced below whenever t
    // holds a value.
    ASSERT_EQ(t.has_value(), c.want.has_value());
    if (t) {
      const Dnat& d = t->dnat;
      EXPECT_EQ(fmt::format("{}/{}/{}:{}/{}", ProtocolText(d.proto), d.fromPort, d.ipv4Address, d.toPort, t->entry.inIface),
                *c.want);
      EXPECT_EQ(t->entry.chain, "Quelm_PRE");
      // The arguments as listed, which is what deletes the entry.
      EXPECT_EQ(fmt::format("-A Quelm_PRE {}", fmt::join(t->entry.args, " ")), c.line);
    }
  }
}

TEST_F(FirewallTest, AForeignEntryAtTheExternalPortIsLeftAlone) {
  fake_.setList("-A Quelm_PRE -p tcp -m tcp --dport 2222 -j REDIRECT --to-ports 22\n");
  // A REDIRECT cannot be read back as a translation, yet it occupies the port. The answer is the
  // same kRuleExists as for an entry in force, but here no acceptances are checked or added.
  EXPECT_EQ(pk_->addRule({.proto = Protocol::kTCP, .fromPort = 2222, .toPort = 22, .ipv4Address = "10.0.0.5"}).error(),
            kRuleExists);
  EXPECT_THAT(fake_.calls(), ElementsAre("-t nat -S Quelm_PRE"));
}

TEST(FirewallChains, CreatedWhenMissingAndRemovedWhole) {
  FakeIptables fake;
  EventLog events;
  Portkeep pk(Config{}, "portkeep", events.log());
  pk.setIptables(fake.options());
  ASSERT_TRUE(pk.initializeFirewall().ok());
  // Each chain takes three steps: list its table, create the chain, then insert a jump at position
  // 1 of the parent so that it is reached before the parent's other entries. The filter table is
  // listed anew for each of its three chains.
  EXPECT_THAT(fake.calls(), ElementsAre("-t nat -S", "-t nat -N Quelm_PRE", "-t nat -I PREROUTING 1 --jump Quelm_PRE",
                                        "-t filter -S", "-t filter -N Quelm", "-t filter -I FORWARD 1 --jump Quelm",
                                        "-t filter -S", "-t filter -N Quelm_LVI",
                                        "-t filter -I LIBVIRT_FWI 1 --jump Quelm_LVI", "-t filter -S",
                                        "-t filter -N Quelm_INP", "-t filter -I INPUT 1 --jump Quelm_INP"));
  // A later start after an end without clean-up finds them: each is emptied, every way into it
  // goes (its own jump too, or none when a start that failed half-way left it without one) and
  // it gets its one jump back, first in its parent.
  for (const bool hung : {true, false}) {
    SCOPED_TRACE(hung);
    fake.setList(std::string("-P INPUT ACCEPT\n-N Quelm_PRE\n-N Quelm\n-N Quelm_LVI\n-N Quelm_INP\n") +
                 (hung ? "-A PREROUTING -j Quelm_PRE\n-A FORWARD -j Quelm\n-A LIBVIRT_FWI -j Quelm_LVI\n"
                         "-A INPUT -j Quelm_INP\n"
                       : ""));
    ASSERT_TRUE(pk.initializeFirewall().ok());
    std::vector<std::string> want;
    for (const auto& [table, chain, parent] : {std::tuple{"nat", "Quelm_PRE", "PREROUTING"},
                                               {"filter", "Quelm", "FORWARD"},
                                               {"filter", "Quelm_LVI", "LIBVIRT_FWI"},
                                               {"filter", "Quelm_INP", "INPUT"}}) {
      // The chain is flushed before the old jump is deleted, and the new jump comes last. Until
      // then the old jump leads into an empty chain, which simply returns to its parent. The
      // deletion uses the listed -j, the insertion --jump.
      want.push_back(fmt::format("-t {} -S", table));
      want.push_back(fmt::format("-t {} -S", table));
      want.push_back(fmt::format("-t {} -F {}", table, chain));
      want.push_back(fmt::format("-t {} -S", table));
      if (hung) want.push_back(fmt::format("-t {} -D {} -j {}", table, parent, chain));
      want.push_back(fmt::format("-t {} -I {} 1 --jump {}", table, parent, chain));
    }
    EXPECT_EQ(fake.calls(), want);
  }

  // Every way in goes, wherever it hangs and however many there are; then the chain.
  fake.setList(
      "-N Quelm_PRE\n-N Quelm\n-N Quelm_LVI\n-N Quelm_INP\n-A PREROUTING -j Quelm_PRE\n-A PREROUTING -i bridge0 -j Quelm_PRE\n"
      "-A OUTPUT -j Quelm_PRE\n-N OTHER\n-A OTHER -m comment --comment \"to Quelm\" -g Quelm\n");
  ASSERT_TRUE(pk.removeChains().ok());
  // iptables refuses to delete a chain that is still referenced or not empty, hence the order:
  // ways in, flush, then -X. Quelm_LVI and Quelm_INP have no way in listed, so two listings are
  // followed directly by the flush. The comment value reaches the command as one argument, to
  // Quelm, without the listing's double quotes.
  EXPECT_THAT(fake.calls(),
              ElementsAre("-t nat -S", "-t nat -D PREROUTING -j Quelm_PRE", "-t nat -D PREROUTING -i bridge0 -j Quelm_PRE",
                          "-t nat -D OUTPUT -j Quelm_PRE", "-t nat -S", "-t nat -F Quelm_PRE", "-t nat -X Quelm_PRE",
                          "-t filter -S", "-t filter -D OTHER -m comment --comment 'to Quelm' -g Quelm", "-t filter -S",
                          "-t filter -F Quelm", "-t filter -X Quelm", "-t filter -S", "-t filter -S",
                          "-t filter -F Quelm_LVI", "-t filter -X Quelm_LVI", "-t filter -S", "-t filter -S",
                          "-t filter -F Quelm_INP", "-t filter -X Quelm_INP"));
}

// What leads into a chain, in the command's listing: jumps and gotos from any chain, with the
// arguments that delete them, quoted values whole.
TEST(FirewallEntries, EntriesIntoAChainWhereverTheyHang) {
  struct Case {
    std::string line;
    std::optional<std::string> want;  // chain, then the arguments one by one, '|' between
  };
  // In the row with escapes the outer quotes go and each backslash pair is undone, so the value
  // stays one argument. Chain names are compared whole: neither Quelm_PREX nor Quelm counts as
  // Quelm_PRE. An entry inside Quelm_PRE is no way into it either.
  const std::vector<Case> cases = {
      {"-A PREROUTING -j Quelm_PRE", "PREROUTING|-j|Quelm_PRE"},
      {"-A OUTPUT -p tcp -m tcp --dport 22 -j Quelm_PRE", "OUTPUT|-p|tcp|-m|tcp|--dport|22|-j|Quelm_PRE"},
      {"-A OTHER -g Quelm_PRE", "OTHER|-g|Quelm_PRE"},
      {"-A OTHER --goto Quelm_PRE", "OTHER|--goto|Quelm_PRE"},
      {"-A OTHER --jump Quelm_PRE", "OTHER|--jump|Quelm_PRE"},
      {R"(-A OTHER -m comment --comment "a \"b\" c\\d" -j Quelm_PRE)", R"(OTHER|-m|comment|--comment|a "b" c\d|-j|Quelm_PRE)"},
      // Other chains and targets, and the name only inside a value.
      {"-A PREROUTING -j Quelm_PREX", std::nullopt},
      {"-A PREROUTING -j Quelm", std::nullopt},
      {"-A PREROUTING -j ACCEPT", std::nullopt},
      {R"(-A PREROUTING -m comment --comment "-j Quelm_PRE" -j ACCEPT)", std::nullopt},
      {"-N Quelm_PRE", std::nullopt},
      {"-P PREROUTING ACCEPT", std::nullopt},
      {"-A Quelm_PRE -j DNAT --to-destination 10.0.0.5:22", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = EntriesInto({c.line}, "Quelm_PRE");
    ASSERT_EQ(got.size(), c.want ? 1u : 0u);
    if (c.want) EXPECT_EQ(fmt::format("{}|{}", got[0].chain, fmt::join(got[0].args, "|")), *c.want);
  }
  // A jump listed twice is returned twice, because one -D removes a single matching entry.
  EXPECT_EQ(EntriesInto({"-A PREROUTING -j Quelm_PRE", "-A PREROUTING -j Quelm_PRE"}, "Quelm_PRE").size(), 2u);
}

TEST(FirewallChains, FailuresCarryTheStatusAndTheErrorOutput) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> parts;
  };
  // The case name is also the program's file name, so the first wanted part is the end of its path
  // followed by the arguments. In the second script exec replaces the shell with sleep, so a kill
  // reaches the sleeping process and leaves no child behind.
  const std::vector<Case> cases = {
      {"refused", "echo 'iptables: No chain/target/match by that name.' >&2; exit 1",
       {"refused -t filter -I LIBVIRT_FWI 1 --jump Quelm_LVI]", "exit status 1", "No chain/target/match by that name."}},
      {"hangs", "exec sleep 30", {"killed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prog = dir.file(c.name);
    // The temporary stream closes the file at the end of this statement. Starting a program that
    // is still open for writing can fail on Linux with ETXTBSY.
    std::ofstream(prog) << "#!/bin/sh\n" << c.script << "\n";
    // A file created through a stream has no execute permission, and without it the script could
    // not be started.
    std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
    // The limit of 300 ms is far below the 30 seconds of the sleep, so that case ends by the
    // timeout, while the other script exits by itself.
    auto ipt = Iptables::New({.program = prog, .timeout = 300ms});
    ASSERT_TRUE(ipt.ok());
    const Status s = ipt->Insert("filter", "LIBVIRT_FWI", 1, {"--jump", "Quelm_LVI"});
    ASSERT_FALSE(s.ok());
    for (const auto& p : c.parts) EXPECT_THAT(s.error(), HasSubstr(p));
  }
  // A missing program is reported when the Iptables object is made, not at the first command.
  EXPECT_THAT(Iptables::New({.program = dir.file("missing")}).error(), HasSubstr("No such file or directory"));
}

TEST_F(FirewallTest, ARefusedAddIsTriedAgainAtTheNextPass) {
  const RuleMap desired = {{2222, dnatRule(Protocol::kTCP, 2222, 22, "10.0.0.5")}};
  // One append is refused, and the first append of a rule is its translation, so the refusal comes
  // before any acceptance is added.
  fake_.failAppends(1);
  pk_->applyRules(desired);
  // applyRules returns nothing to check here. A failure shows as an adding event and as the rule's
  // absence from rules(), and that absence makes the next pass try again.
  EXPECT_TRUE(pk_->rules().empty());
  const auto adding = events_.with("adding");
  ASSERT_EQ(adding.size(), 1u);
  EXPECT_THAT(adding[0]["error"].get<std::string>(), HasSubstr("exit status 4: fake: append refused"));
  EXPECT_EQ(adding[0]["rule"], "lab/r1:tcp/2222:10.0.0.5:22");
  fake_.calls();

  pk_->applyRules(desired);
  EXPECT_EQ(pk_->rules().size(), 1u);
  // The retry starts from the beginning, with the listing and all three additions.
  EXPECT_EQ(fake_.calls().size(), 4u);
  // In force now: a third pass changes nothing.
  pk_->applyRules(desired);
  // A rule already in rules() and equal to the desired one costs no command, not even a listing.
  EXPECT_THAT(fake_.calls(), ElementsAre());
  // An fw event is logged for each attempt, so the refused add and the successful one make two,
  // and the third pass adds none.
  EXPECT_EQ(events_.with("fw").size(), 2u);
}

TEST_F(FirewallTest, AMovedScreenPortClosesTheOldListenerBeforeTheNewOneOpens) {
  const int oldPort = tests::support::FreeLoopbackPort();
  // A port that is merely free may be handed out twice, so the second one is drawn until it
  // differs.
  int newPort = tests::support::FreeLoopbackPort();
  while (newPort == oldPort) newPort = tests::support::FreeLoopbackPort();
  pk_->applyRules({{oldPort, vncRule(oldPort, "screen-1")}});
  // Connections to a screen port end at this host, so the single entry is in the input chain and
  // the nat table is not used.
  EXPECT_THAT(fake_.calls(), ElementsAre(fmt::format("-t filter -A Quelm_INP -i bridge0 -p tcp -d 0.0.0.0/0 --dport {} "
                                                     "--jump ACCEPT -m conntrack --ctstate NEW,UNTRACKED",
                                                     oldPort)));
  EXPECT_TRUE(accepts(oldPort));
  events_.clear();

  pk_->applyRules({{newPort, vncRule(newPort, "screen-1")}});
  // Reading empties the record, so the calls are kept for the checks that follow.
  const auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0], HasSubstr(fmt::format("-t filter -D Quelm_INP -i bridge0 -p tcp -d 0.0.0.0/0 --dport {} ", oldPort)));
  EXPECT_THAT(calls[1], HasSubstr(fmt::format("-t filter -A Quelm_INP -i bridge0 -p tcp -d 0.0.0.0/0 --dport {} ", newPort)));
  // Opening and closing a listener runs no command, so the calls cannot show where it falls. The
  // log holds both kinds of step in one sequence: the old entry's fw and its closed come before
  // the new fw and its listening.
  std::vector<std::string> order;
  for (const auto& m : messages()) {
    if (m == "fw" || m == "closed" || m == "listening") order.push_back(m);
  }
  EXPECT_THAT(order, ElementsAre("fw", "closed", "fw", "listening"));
  EXPECT_EQ(events_.with("fw")[0]["action"], "DEL");
  // The old listener is gone by the time applyRules has returned, so no waiting is needed before
  // this check.
  EXPECT_FALSE(accepts(oldPort));
  EXPECT_TRUE(accepts(newPort));
  ASSERT_EQ(pk_->rules().size(), 1u);
  EXPECT_EQ(pk_->rules().begin()->first, newPort);

  // The clean-up takes the chains away and closes the listener.
  events_.clear();
  pk_->cleanup();
  std::vector<std::string> steps;
  for (const auto& m : messages()) {
    if (m == "removing firewall chains" || m == "closed" || m == "closing devices") steps.push_back(m);
  }
  // The chains go before the listeners, and closing devices is logged ahead of the closed of the
  // one listener left. The rules in force are emptied as well.
  EXPECT_THAT(steps, ElementsAre("removing firewall chains", "closing devices", "closed"));
  EXPECT_FALSE(accepts(newPort));
  EXPECT_TRUE(pk_->rules().empty());
}

}  // namespace
}  // namespace pkg::portkeep
