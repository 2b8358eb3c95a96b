// The link registry through the link operations: creation, update, deletion, start and stop,
// and what each leaves behind when it is refused.
#include <gtest/gtest.h>

#include "pkg/fabric/api.h"
#include "pkg/fabric/tests/test_support.h"
#include "pkg/kit/log.h"

#include <atomic>
#include <future>
#include <latch>
#include <semaphore>
#include <thread>

#include <fmt/format.h>

namespace pkg::fabric {
namespace {

using nlohmann::json;
using testing::EthernetPort;
using testing::UdpPortDoc;

// Each test works on a fresh fabric from MakeFabric, whose ethernet ports are in-memory ports, so
// device names such as eth1 need not exist on the machine.
class FabricRegistryTest : public ::testing::Test {
 protected:
  std::unique_ptr<Fabric> fabric = testing::MakeFabric();

  // Leaves out the id, so creation assigns one; tests that need a certain id add it to the
  // returned document.
  static json Doc(json left, json right, const std::string& name = "n") {
    return {{"name", name}, {"left", std::move(left)}, {"right", std::move(right)}};
  }
  Reply create(const json& doc) { return CreateLink(*fabric, doc.dump()); }
  // Uses a non-fatal check because it returns a value. After a refused creation the caller gets an
  // empty or missing id and goes on, with the failure already recorded.
  std::string createOk(const json& doc) {
    Reply r = create(doc);
    EXPECT_EQ(r.status, 201) << (r.body ? r.body->dump() : "");
    return r.body ? r.body->value("id", std::string()) : std::string();
  }
  std::string text(const Reply& r) { return r.body ? r.body->value("text", std::string()) : std::string(); }
  size_t linkCount() { return fabric->snapshot().size(); }
  // The text of all claimed port keys, read under the fabric's mutex. Comparing it before and
  // after a refused request shows whether a claim was left behind; with no claims it reads
  // "map[ethernet:map[]]".
  std::string usage() {
    std::lock_guard lk(fabric->mu());
    return fabric->usageString();
  }
};

TEST_F(FabricRegistryTest, CreateAnswersTheNewLink) {
  Reply r = create(Doc(EthernetPort("eth1"), EthernetPort("eth2")));
  ASSERT_EQ(r.status, 201);
  const auto& b = *r.body;
  // 32 hex digits and 4 hyphens make 36 characters. The version digit follows two groups and their
  // hyphens: 8 + 1 + 4 + 1 = index 14.
  EXPECT_EQ(b["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(b["id"].get<std::string>()[14], '4');  // a fresh version-4 id
  EXPECT_EQ(b["running"], false);
  EXPECT_EQ(b["created"], b["modified"]);
  EXPECT_NE(b["created"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(b["stats"].dump(), R"({"readbytes":0,"readpackets":0,"writebytes":0,"writepackets":0,"drops":0})");
  // The order of the members is part of the answer, so it is compared as a list and the stats
  // above as text; a change of order alone fails the test.
  std::vector<std::string> keys;
  for (auto& [k, v] : b.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "left", "right", "running", "created", "modified", "stats"}));
}

// Keys are claimed left first, then right. In the first case eth3 is free and eth1 is not, so the
// claim on eth3 has to be undone. In the second the link clashes with its own left port. In the
// third both clash and the left one is named.
TEST_F(FabricRegistryTest, ConflictingCreationLeavesRegistryAsBefore) {
  createOk(Doc(EthernetPort("eth1"), EthernetPort("eth2")));
  const std::string before = usage();
  struct Case {
    const char* what;
    json doc;
    std::string clash;  // the port the reply names
  };
  for (const auto& c : {Case{"device of another link", Doc(EthernetPort("eth3"), EthernetPort("eth1")),
                             "right port PORT <ethernet:CFG <{\"device\":\"eth1\""},
                        Case{"same device twice", Doc(EthernetPort("eth5"), EthernetPort("eth5")),
                             "right port PORT <ethernet:CFG <{\"device\":\"eth5\""},
                        Case{"both devices of another link", Doc(EthernetPort("eth2"), EthernetPort("eth1")),
                             "left port PORT <ethernet:CFG <{\"device\":\"eth2\""}}) {
    Reply r = create(c.doc);
    EXPECT_EQ(r.status, 406) << c.what;
    // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
    // port's text is left open.
    EXPECT_EQ(text(r).rfind("Link data not unique: " + c.clash, 0), 0u) << c.what << ": " << text(r);
    EXPECT_EQ(linkCount(), 1u) << c.what;
    EXPECT_EQ(usage(), before) << c.what;
  }
  // The keys the refused links tried are still free.
  createOk(Doc(EthernetPort("eth3"), EthernetPort("eth5")));
}

TEST_F(FabricRegistryTest, FiledIdIsNeverReplaced) {
  json doc = Doc(EthernetPort("eth1"), EthernetPort("eth2"));
  doc["id"] = "11111111-2222-4333-8444-555555555555";
  createOk(doc);
  // The link is started so that a replacement would show: a new link under this id would not be
  // running.
  ASSERT_EQ(StartLink(*fabric, "11111111-2222-4333-8444-555555555555").status, 200);
  // The devices are different on purpose. With eth1 and eth2 the refusal could come from the port
  // keys instead of the id.
  json again = Doc(EthernetPort("eth7"), EthernetPort("eth8"), "other");
  again["id"] = "11111111-2222-4333-8444-555555555555";
  Reply r = create(again);
  EXPECT_EQ(r.status, 406);
  EXPECT_EQ(text(r), "Link 11111111-2222-4333-8444-555555555555 already exists");
  auto link = fabric->findLink("11111111-2222-4333-8444-555555555555");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->running());
  EXPECT_EQ(link->name(), "n");
}

TEST_F(FabricRegistryTest, CreateRefusalsCarryTheirTexts) {
  Reply bad = CreateLink(*fabric, "{\"name\": ");
  EXPECT_EQ(bad.status, 406);
  EXPECT_EQ(text(bad).rfind("Invalid JSON ", 0), 0u) << text(bad);

  json running = Doc(EthernetPort("eth1"), EthernetPort("eth2"));
  // The mere presence of "running" is refused, even with the value it would have anyway; the state
  // of a link is changed by start and stop, not by its document.
  running["running"] = false;
  Reply schema = create(running);
  EXPECT_EQ(schema.status, 406);
  EXPECT_EQ(text(schema), "link does not validate");
  ASSERT_TRUE(schema.body->contains("data"));
  EXPECT_NE(schema.body->at("data").dump().find("running"), std::string::npos);
  EXPECT_EQ(schema.body->at("code"), 406);

  // An empty object passes the schema and fails later, when no driver can be found for its ports.
  // The empty device name below also gets past the schema and is refused afterwards.
  Reply empty = CreateLink(*fabric, "{}");
  EXPECT_EQ(empty.status, 406);
  EXPECT_EQ(text(empty), "Invalid JSON unknown driver");

  Reply device = create(Doc(EthernetPort(""), EthernetPort("eth2")));
  EXPECT_EQ(text(device), "Invalid JSON device name can't be empty");
  EXPECT_EQ(linkCount(), 0u);
}

TEST_F(FabricRegistryTest, BodyIsCutAtOneMebibyte) {
  // A long name keeps the document valid up to its very last byte.
  json doc = Doc(EthernetPort("eth1"), EthernetPort("eth2"));
  std::string base = doc.dump();
  // The base already holds the one-byte name "n", which the filler replaces, hence the + 1: base -
  // 1 + (kMaxBody - base + 1) = kMaxBody.
  doc["name"] = std::string(kMaxBody - base.size() + 1, 'x');
  std::string whole = doc.dump();
  ASSERT_EQ(whole.size(), kMaxBody);
  EXPECT_EQ(CreateLink(*fabric, whole).status, 201);
  // One byte more than the limit. The cut takes the closing brace, so parsing fails, and that
  // happens before the devices, which are in use by now, are looked at.
  doc["name"] = std::string(kMaxBody - base.size() + 2, 'y');
  Reply cut = CreateLink(*fabric, doc.dump());
  EXPECT_EQ(cut.status, 406);
  EXPECT_EQ(text(cut).rfind("Invalid JSON ", 0), 0u);
}

TEST_F(FabricRegistryTest, DeleteReleasesKeysAndUnknownIdsAreReported) {
  std::string id = createOk(Doc(EthernetPort("eth1"), EthernetPort("eth2")));
  pkg::kit::log::Capture logs;
  // deleteLink returns an error text, or nothing on success; value_or turns success into an empty
  // string, which would fail the comparison.
  EXPECT_EQ(fabric->deleteLink("00000000-0000-4000-8000-000000000000").value_or(""), "link not found");
  EXPECT_TRUE(logs.contains("find: didn't find 00000000-0000-4000-8000-000000000000"));
  EXPECT_EQ(DeleteLink(*fabric, "00000000-0000-4000-8000-000000000000").status, 404);

  // Deletion does not require a stopped link. Creating a link on the same devices afterwards
  // proves that their keys were released.
  ASSERT_EQ(StartLink(*fabric, id).status, 200);
  EXPECT_EQ(DeleteLink(*fabric, id).status, 204);
  EXPECT_EQ(GetLink(*fabric, id).status, 404);
  createOk(Doc(EthernetPort("eth1"), EthernetPort("eth2")));
  EXPECT_EQ(DeleteAllLinks(*fabric).status, 204);
  EXPECT_EQ(linkCount(), 0u);
  EXPECT_EQ(DeleteAllLinks(*fabric).status, 204);
}

TEST_F(FabricRegistryTest, ExitStopsEveryLinkButKeepsThemFiled) {
  std::string a = createOk(Doc(EthernetPort("eth1"), EthernetPort("eth2")));
  std::string b = createOk(Doc(EthernetPort("eth3"), EthernetPort("eth4")));
  ASSERT_EQ(StartLink(*fabric, a).status, 200);
  ASSERT_EQ(StartLink(*fabric, b).status, 200);
  auto la = fabric->findLink(a);
  // The port is looked at again after Exit. That works because la still holds the link, and the
  // link its port.
  auto* port = static_cast<testing::MemoryPort*>(la->left());
  ASSERT_TRUE(port->isSetUp());
  fabric->Exit();
  EXPECT_FALSE(la->running());
  EXPECT_FALSE(fabric->findLink(b)->running());
  EXPECT_FALSE(port->isSetUp());
  EXPECT_EQ(linkCount(), 2u);
  // After Exit the links can still be found by id, but their port keys are no longer claimed. The
  // two registries part here, so the number of links says nothing about the keys in use.
  EXPECT_EQ(usage(), "map[ethernet:map[]]");
}

TEST_F(FabricRegistryTest, UpdateReplacesPortsOfAStoppedLinkOnly) {
  std::string id = createOk(Doc(EthernetPort("eth1"), EthernetPort("eth2")));
  createOk(Doc(EthernetPort("eth3"), EthernetPort("eth4")));
  auto link = fabric->findLink(id);
  auto created = link->created();

  json upd = Doc(EthernetPort("eth5"), EthernetPort("eth6"), "renamed");
  upd["id"] = id;
  // A conflict keeps the previous ports and name, and their keys.
  json clash = Doc(EthernetPort("eth5"), EthernetPort("eth3"), "clash");
  clash["id"] = id;
  // The left port eth5 is free and the right port eth3 is taken, so the update fails halfway. The
  // creations below check both sides: eth1 is still claimed, giving 406, and eth5 was let go,
  // giving 201.
  Reply c = UpdateLink(*fabric, id, clash.dump());
  EXPECT_EQ(c.status, 406);
  EXPECT_EQ(text(c).rfind("Link data not unique: right port PORT <ethernet:CFG <{\"device\":\"eth3\"", 0), 0u)
      << text(c);
  EXPECT_EQ(link->name(), "n");
  EXPECT_EQ(link->left()->document().config["device"], "eth1");
  EXPECT_EQ(create(Doc(EthernetPort("eth1"), EthernetPort("eth9"))).status, 406);
  EXPECT_EQ(create(Doc(EthernetPort("eth5"), EthernetPort("eth9"))).status, 201);

  // The id in the path is not enough; the document must carry one as well.
  json noId = Doc(EthernetPort("eth7"), EthernetPort("eth8"));
  EXPECT_EQ(text(UpdateLink(*fabric, id, noId.dump())), "Invalid JSON 'id' must be a valid UUID");

  // Moves to eth7 and eth8 because the link created just above now holds eth5.
  upd["left"] = EthernetPort("eth7");
  upd["right"] = EthernetPort("eth8");
  Reply ok = UpdateLink(*fabric, id, upd.dump());
  ASSERT_EQ(ok.status, 200) << ok.body->dump();
  EXPECT_EQ((*ok.body)["name"], "renamed");
  EXPECT_EQ((*ok.body)["id"], id);
  EXPECT_EQ(link->created(), created);
  // The old keys are free again.
  EXPECT_EQ(create(Doc(EthernetPort("eth1"), EthernetPort("eth2"))).status, 201);

  ASSERT_EQ(StartLink(*fabric, id).status, 200);
  json later = upd;
  later["name"] = "while running";
  // A running link keeps its document: even a change of name alone is refused, with 424, and the
  // old name stays.
  Reply busy = UpdateLink(*fabric, id, later.dump());
  EXPECT_EQ(busy.status, 424);
  EXPECT_EQ((*busy.body)["code"], 424);
  EXPECT_EQ(link->name(), "renamed");
  EXPECT_EQ(UpdateLink(*fabric, "00000000-0000-4000-8000-000000000000", upd.dump()).status, 404);
}

TEST_F(FabricRegistryTest, UpdateIsCheckedLikeCreate) {
  std::string id = createOk(Doc(UdpPortDoc(2000, "127.0.0.1", 2001), UdpPortDoc(2002, "127.0.0.1", 2003)));
  // Differs from the created document only in the left port's first number, 1024, which does not
  // validate. The update must therefore pass the same schema as a creation.
  json upd = Doc(UdpPortDoc(1024, "127.0.0.1", 2001), UdpPortDoc(2002, "127.0.0.1", 2003));
  upd["id"] = id;
  Reply r = UpdateLink(*fabric, id, upd.dump());
  EXPECT_EQ(r.status, 406);
  EXPECT_EQ(text(r), "link does not validate");
  EXPECT_EQ(UpdateLink(*fabric, id, std::string(kMaxBody + 10, ' ')).status, 406);
}

TEST_F(FabricRegistryTest, StartStopAndReset) {
  // The left device can be set up and the right one cannot, so the start fails after half of its
  // work is done.
  std::string id = createOk(Doc(EthernetPort("eth1"), EthernetPort("missing")));
  auto link = fabric->findLink(id);
  Reply failed = StartLink(*fabric, id);
  EXPECT_EQ(failed.status, 406);
  EXPECT_EQ(text(failed).rfind("Link didn't start: port setup failed (right port PORT <ethernet:", 0), 0u)
      << text(failed);
  EXPECT_NE(text(failed).find("missing"), std::string::npos);
  EXPECT_FALSE(link->running());
  // The failed start released the left port it had set up.
  auto* left = static_cast<testing::MemoryPort*>(link->left());
  EXPECT_EQ(left->setups, 1);
  EXPECT_FALSE(left->isSetUp());
  // Stopping a link that is not running answers 200 and touches nothing.
  EXPECT_EQ(StopLink(*fabric, id).status, 200);
  EXPECT_FALSE(left->isSetUp());

  std::string ok = createOk(Doc(EthernetPort("eth2"), EthernetPort("eth3")));
  auto l2 = fabric->findLink(ok);
  Reply started = StartLink(*fabric, ok);
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ((*started.body)["running"], true);
  auto* lp = static_cast<testing::MemoryPort*>(l2->left());
  // Each port gets the link id as seed, with the first hyphen, at index 8, replaced by the side's
  // letter: an id starting 0f1e2d3c-4b5a gives 0f1e2d3cl4b5a on the left and 0f1e2d3cr4b5a on the
  // right. The two ports of a link thus never share a seed.
  EXPECT_EQ(lp->seedSeen, ok.substr(0, 8) + "l" + ok.substr(9));
  EXPECT_EQ(static_cast<testing::MemoryPort*>(l2->right())->seedSeen, ok.substr(0, 8) + "r" + ok.substr(9));
  // A second start changes nothing.
  EXPECT_EQ(StartLink(*fabric, ok).status, 200);
  EXPECT_EQ(lp->setups, 1);

  ::send(lp->peer(), "abcd", 4, 0);
  // The link reads on its own thread, so the counter is awaited. Resetting before the frame was
  // counted would let it turn up after the reset.
  ASSERT_TRUE(testing::Eventually([&] { return l2->stats().readpackets.load() == 1; }));
  Reply reset = ResetLinkStats(*fabric, ok);
  EXPECT_EQ(reset.body->dump(), R"({"text":"OK","code":200})");
  EXPECT_EQ(l2->toJson()["stats"]["readpackets"], 0);

  Reply stopped = StopLink(*fabric, ok);
  EXPECT_EQ((*stopped.body)["running"], false);
  EXPECT_EQ(StopLink(*fabric, ok).status, 200);
  EXPECT_EQ(StartLink(*fabric, "00000000-0000-4000-8000-000000000000").status, 404);
  // A text that is no UUID is treated as an unknown link, not as a malformed request.
  EXPECT_EQ(text(StopLink(*fabric, "nope")), "Link nope not found");
  EXPECT_EQ(ResetLinkStats(*fabric, "nope").status, 404);
}

TEST_F(FabricRegistryTest, FailedUdpStartNamesTheCauseAndFreesWhatItBound) {
  const int leftListen = testing::FreeUdpPort();
  // The socket stays open for the whole test, so the right port's bind fails after the left one
  // has succeeded.
  testing::UdpSocket taken;  // the right port's listening port is held by someone else
  std::string id = createOk(Doc(UdpPortDoc(3100, "127.0.0.1", leftListen), UdpPortDoc(3102, "127.0.0.1", taken.port)));
  Reply failed = StartLink(*fabric, id);
  EXPECT_EQ(failed.status, 406);
  const std::string t = text(failed);
  EXPECT_EQ(t.rfind("Link didn't start: port setup failed: ", 0), 0u) << t;
  EXPECT_NE(t.find("listen udp 127.0.0.1:" + std::to_string(taken.port)), std::string::npos) << t;
  EXPECT_NE(t.find(std::strerror(EADDRINUSE)), std::string::npos) << t;
  // The port's text lists the destination port and host first and the listening port last, so the
  // number that could not be bound stands at the end.
  EXPECT_NE(t.find("(right port PORT <udp:CFG <3102:127.0.0.1:lo:" + std::to_string(taken.port) + ">>)"),
            std::string::npos)
      << t;
  EXPECT_FALSE(fabric->findLink(id)->running());

  // The left port's socket was closed: its port can be bound again at once.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(leftListen));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The bind sets no reuse option, so it succeeds only if the failed start has really closed the
  // left port's socket.
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ::close(s);
}

// A udp port whose destination is a socket of this fabric's own udp ports feeds the fabric its
// own frames; two such ports pass one frame between them for ever.
TEST_F(FabricRegistryTest, LinksSendingIntoTheirOwnFabricAreRefused) {
  // In UdpPortDoc the first number is the port it sends to and the last the one it listens on.
  // This link sends to 5000 and 5004 and listens on 5001 and 5003, and the cases below play
  // against these numbers.
  std::string filed = createOk(Doc(UdpPortDoc(5000, "127.0.0.1", 5001), UdpPortDoc(5004, "127.0.0.1", 5003)));
  struct Case {
    const char* what;
    json doc;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"two ports sending to each other's listeners",
       Doc(UdpPortDoc(3001, "127.0.0.1", 3000), UdpPortDoc(3000, "127.0.0.1", 3001)),
       "left port of this link sends to 127.0.0.1:3001, where the right port of this link listens"},
      {"a port sending to itself", Doc(UdpPortDoc(3010, "127.0.0.1", 3010), UdpPortDoc(3011, "127.0.0.1", 3012)),
       "left port of this link sends to 127.0.0.1:3010, where the same port listens"},
      {"into a filed link's listener", Doc(UdpPortDoc(3020, "127.0.0.1", 3021), UdpPortDoc(5001, "127.0.0.1", 3022)),
       "right port of this link sends to 127.0.0.1:5001, where the left port of link " + filed + " listens"},
      {"listening where a filed link sends", Doc(UdpPortDoc(3030, "127.0.0.1", 5004), UdpPortDoc(3031, "127.0.0.1", 3032)),
       "right port of link " + filed + " sends to 127.0.0.1:5004, where the left port of this link listens"},
      {"another loopback address is another socket",
       Doc(UdpPortDoc(3041, "127.0.0.2", 3040), UdpPortDoc(3040, "127.0.0.2", 3041)), ""},
      {"distinct ports", Doc(UdpPortDoc(3050, "127.0.0.1", 3051), UdpPortDoc(3052, "127.0.0.1", 3053)), ""},
  };
  for (const auto& c : cases) {
    Reply r = create(c.doc);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 201) << c.what << ": " << text(r);
      continue;
    }
    EXPECT_EQ(r.status, 406) << c.what;
    EXPECT_EQ(text(r).rfind(c.error, 0), 0u) << c.what << ": " << text(r);
  }
  // The filed link and the two accepted cases; the four refused ones left nothing.
  EXPECT_EQ(linkCount(), 3u);

  // An update is checked against the other links, not against the ports it replaces.
  json own = Doc(UdpPortDoc(5000, "127.0.0.1", 5001), UdpPortDoc(5005, "127.0.0.1", 5003));
  own["id"] = filed;
  EXPECT_EQ(UpdateLink(*fabric, filed, own.dump()).status, 200);
  // 3051 is where the accepted "distinct ports" link listens. The refusal must leave the link on
  // its former ports, as the check for 5000 shows.
  json loop = Doc(UdpPortDoc(3051, "127.0.0.1", 5001), UdpPortDoc(5005, "127.0.0.1", 5003));
  loop["id"] = filed;
  Reply r = UpdateLink(*fabric, filed, loop.dump());
  EXPECT_EQ(r.status, 406);
  EXPECT_NE(text(r).find("sends to 127.0.0.1:3051"), std::string::npos) << text(r);
  EXPECT_EQ(fabric->findLink(filed)->left()->document().config["lport"], 5000);

  // The look-up follows updates and deletions: the ports the update gave up no longer count,
  // the ones it took do, and a deleted link's count no more.
  json intoOld = Doc(UdpPortDoc(3060, "127.0.0.1", 5004), UdpPortDoc(3061, "127.0.0.1", 3062));
  EXPECT_EQ(create(intoOld).status, 201) << "5004 was given up by the update";
  // Listens on 5005, where the updated link now sends. The same document is refused here and
  // accepted after that link is deleted, so the deletion is the only difference.
  json intoNew = Doc(UdpPortDoc(3070, "127.0.0.1", 5005), UdpPortDoc(3071, "127.0.0.1", 3072));
  Reply refused = create(intoNew);
  EXPECT_EQ(refused.status, 406);
  EXPECT_EQ(text(refused).rfind("right port of link " + filed + " sends to 127.0.0.1:5005", 0), 0u) << text(refused);
  ASSERT_EQ(DeleteLink(*fabric, filed).status, 204);
  EXPECT_EQ(create(intoNew).status, 201) << "the deleted link's ports still counted";
}

TEST_F(FabricRegistryTest, NonUnicastPeerIsRefusedAtCreation) {
  Reply r = create(Doc(UdpPortDoc(3000, "224.0.0.1", 3001), UdpPortDoc(3002, "127.0.0.1", 3003)));
  EXPECT_EQ(r.status, 406);
  EXPECT_EQ(text(r), "Invalid JSON host address must be a unicast address");
  EXPECT_EQ(linkCount(), 0u);
}

// Delete-all and single deletes racing: a link another request deleted first is not a failure
// of delete-all, and nothing is left behind.
TEST_F(FabricRegistryTest, ConcurrentDeletesAllSucceed) {
  // The rounds reuse the same device names, so a key left behind by one round would make a
  // creation of the next fail.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> ids;
    for (int i = 0; i < 100; ++i) {
      ids.push_back(createOk(Doc(EthernetPort(fmt::format("a{}", i)), EthernetPort(fmt::format("b{}", i)))));
    }
    std::atomic<int> refused{0};
    std::latch go(6);  // every request starts at once
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        Reply r = DeleteAllLinks(*fabric);
        if (r.status != 204) {
          ++refused;
          ADD_FAILURE() << "delete-all answered " << r.status << ": " << text(r);
        }
      });
      // t is captured by value because the loop goes on changing it. Thread t takes every third
      // id, thread 1 for example 1, 4, 7, so the single deletes do not meet each other, only the
      // delete-all calls.
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        for (std::size_t i = static_cast<std::size_t>(t); i < ids.size(); i += 3) {
          int status = DeleteLink(*fabric, ids[i]).status;
          // A single delete may lose the race for its link, so a refusal is accepted here;
          // delete-all has no such excuse and must answer 204.
          EXPECT_TRUE(status == 204 || status == 404 || status == 406) << status;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(refused.load(), 0) << "round " << round;
    EXPECT_EQ(linkCount(), 0u) << "round " << round;
    EXPECT_EQ(usage(), "map[ethernet:map[]]");
  }
}


TEST_F(FabricRegistryTest, StartsWaitingForAPeerHoldNoOtherCall) {
  // entered is signalled by each port whose setup has begun, and release holds those setups until
  // it is counted down. Together they let the test look at the fabric while both starts are
  // provably under way.
  std::counting_semaphore<8> entered(0);
  std::latch release(1);
  fabric->addDriver("uds", [&](const PortDocument& doc, const PortEnv&) {
    return PortResult{std::make_unique<testing::HeldUdsPort>(doc, entered, release), std::nullopt};
  });
  auto uds = [](const char* path) { return json{{"driver", "uds"}, {"config", {{"socket_path", path}}}}; };
  const std::string a = createOk(Doc(uds("/tmp/held-a.sock"), EthernetPort("eth1")));
  const std::string b = createOk(Doc(uds("/tmp/held-b.sock"), EthernetPort("eth2")));
  // launch::async gives each start its own thread; a deferred call would not run before get, and
  // the waits below would time out.
  auto startA = std::async(std::launch::async, [&] { return StartLink(*fabric, a); });
  auto startB = std::async(std::launch::async, [&] { return StartLink(*fabric, b); });
  // Both setups are under way at once: neither start waits for the other.
  ASSERT_TRUE(entered.try_acquire_for(std::chrono::seconds(10)));
  // Checked without ending the test: the futures wait for their calls when destroyed, so leaving
  // before release is counted down would hang.
  const bool both = entered.try_acquire_for(std::chrono::seconds(10));
  EXPECT_TRUE(both) << "the second start waited for the first";
  // Meanwhile the API answers: the list, a look-up, a new link.
  auto others = std::async(std::launch::async, [&] {
    // The elements of a braced list are evaluated from left to right, so the statuses come from
    // the list, the look-up and the creation in that order.
    return std::vector<int>{ListLinks(*fabric, true).status, GetLink(*fabric, a).status,
                            CreateLink(*fabric, Doc(EthernetPort("eth3"), EthernetPort("eth4")).dump()).status};
  });
  const bool answered = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the API waited for a start";
  // A change of a link being started waits for the start to end.
  auto deleted = std::async(std::launch::async, [&] { return DeleteLink(*fabric, a); });
  release.count_down();
  for (auto* start : {&startA, &startB}) {
    Reply r = start->get();
    // The held setups end in failure once released, so both starts answer 406 and neither link
    // runs.
    EXPECT_EQ(r.status, 406);
    EXPECT_NE(text(r).find("Link didn't start"), std::string::npos) << text(r);
  }
  if (!both) entered.acquire();
  ASSERT_TRUE(answered);
  EXPECT_EQ(others.get(), (std::vector<int>{200, 200, 201}));
  EXPECT_EQ(deleted.get().status, 204);
  // Three links were created, a, b and the one made during the starts, and a was deleted.
  EXPECT_EQ(linkCount(), 2u);
  EXPECT_FALSE(fabric->findLink(b)->running());
}

TEST_F(FabricRegistryTest, ListIsSortedOnRequest) {
  EXPECT_EQ(ListLinks(*fabric, true).body->dump(), "[]");
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(createOk(Doc(EthernetPort("e" + std::to_string(i)), EthernetPort("f" + std::to_string(i)))));
  // New ids do not come in creation order, so the expected order is made by sorting them as text.
  std::sort(ids.begin(), ids.end());
  Reply r = ListLinks(*fabric, true);
  ASSERT_EQ(r.body->size(), 5u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*r.body)[i]["id"], ids[i]);
}

TEST_F(FabricRegistryTest, ValidateAndStatus) {
  // Unlike creation, validation takes a fragment: a document with nothing but a latency passes,
  // and only the value's sign makes the next one fail.
  EXPECT_EQ(ValidateDocument(*fabric, R"({"latency": 5})").body->dump(), R"({"text":"OK","code":200})");
  Reply bad = ValidateDocument(*fabric, R"({"latency": -5})");
  EXPECT_EQ(bad.status, 406);
  EXPECT_EQ(text(bad).rfind("The data is not valid. see errors:\n- ", 0), 0u) << text(bad);
  EXPECT_EQ(text(ValidateDocument(*fabric, "nope")).rfind("Invalid JSON ", 0), 0u);

  Reply s = Status(*fabric);
  ASSERT_EQ(s.status, 200);
  const auto& b = *s.body;
  EXPECT_EQ(b["pid"], ::getpid());
  EXPECT_GE(b["goroutines"].get<int>(), 1);
  EXPECT_GT(b["fd_max"].get<std::uint64_t>(), 0u);
  EXPECT_GT(b["status_fd_max"].get<int>(), 0);
  EXPECT_NE(b["proc_status"].get<std::string>().find("FDSize:"), std::string::npos);
  // In the first second after the start the uptime is zero and the member is missing, so its
  // absence is allowed but a zero is not.
  if (b.contains("uptime")) {
    EXPECT_GT(b["uptime"].get<int>(), 0);  // zero is left out
  }
  EXPECT_EQ(b["started_at"], FormatJSONTime(fabric->startTime()));
}

}  // namespace
}  // namespace pkg::fabric
