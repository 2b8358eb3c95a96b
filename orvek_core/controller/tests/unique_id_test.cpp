/*
 * Checks the registry that hands out and remembers MAC addresses, UDP ports, libvirt UUIDs and JEV
 * app ids. Most tests use it without a session, where a reservation or release counts at once;
 * exact MAC addresses come from scripted draws or from mock mode. The fixture near the end ties it
 * to the graph's current session, so that a rollback undoes reservations and a release takes
 * effect only at commit. The search for the lowest free number is tested separately at the end.
 */
#include "orvek_core/controller/unique_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/common/settings.h"
#include "orvek_core/db/db_handler.h"
#include "orvek_core/db/tests/fixture.h"
#include "orvek_core/models/models.h"

namespace orvek_core::controller {
namespace {

using common::LogCapture;
using common::LogLevel;
using common::MACInvalid;
using common::UniqueIdException;
using common::UUIDAlreadyExists;

// Joins the error's name and message into one string, so a single comparison checks both. Only
// errors derived from common::Error are caught; another exception escapes and fails the test.
template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const common::Error& e) {
    return std::string(e.name()) + ": " + e.str();
  }
  return "no error";
}

// A generator that replays fixed draws, counting how many were taken.
struct Script {
  std::vector<std::uint32_t> draws;
  // Colliding draws count too, which lets a test see how many attempts one call made.
  std::size_t taken = 0;
  // The lambda reads this object through its pointer, so the Script must outlive the generator and
  // stay in place. In return a test can replace the draws or reset the counter later. The draws
  // wrap around at the end and must not be empty, as the index is taken modulo their number.
  UniqueId::RandomSource source() {
    return [this] { return draws.at(taken++ % draws.size()); };
  }
};

TEST(UniqueIdPrefix, AcceptsOnlyThreeLowerCaseTwoDigitGroups) {
  EXPECT_EQ(UniqueId("0a:1b:2c").get_mac_address_oui(), "0a:1b:2c:00:00:00");
  // The prefix fills the upper 24 bits of the 48-bit address, so 0x0a1b2c is followed by six zero
  // hex digits.
  EXPECT_EQ(UniqueId("0a:1b:2c").oui(), 0x0a1b2c000000ULL);
  struct Case {
    const char* prefix;
    const char* error_name;
  };
  for (const Case& c : {Case{"0A:1B:2C", "MACInvalid"}, Case{"0a:1b", "MACInvalid"},
                        Case{"0a:1b:2c:3d", "ValueError"}, Case{"a:1b:2c", "MACInvalid"},
                        Case{"0a:1b:2c:", "ValueError"}, Case{"zz:1b:2c", "ValueError"}}) {
    std::string text = error_text([&] { UniqueId u(c.prefix); });
    // Cuts the text at its first colon, leaving the error's name, so the wording of the message is
    // not fixed here.
    EXPECT_EQ(text.substr(0, text.find(':')), c.error_name) << c.prefix << " -> " << text;
  }
}

TEST(UniqueIdPrefix, DefaultsToTheOuiSetting) {
  UniqueId u;
  EXPECT_EQ(u.oui_prefix(), common::settings().oui);
  // Six groups of two digits and five colons make 17 characters; the prefix takes the first eight,
  // whatever the setting holds.
  EXPECT_EQ(u.get_mac_address_oui().size(), 17U);
  EXPECT_EQ(u.get_mac_address_oui().substr(8), ":00:00:00");
}

TEST(UniqueIdMac, RandomDrawsAreRegisteredAndDuplicatesRefused) {
  // Each draw supplies the lower 24 bits of an address. The third repeats the first on purpose, so
  // three addresses cost four draws.
  Script s{{0x000001, 0xffffff, 0x000001, 0x000000}};
  UniqueId u("0a:1b:2c", s.source());
  EXPECT_EQ(u.next_mac_address(), "0a:1b:2c:00:00:01");
  EXPECT_EQ(u.next_mac_address(), "0a:1b:2c:ff:ff:ff");
  // The third draw collides and the fourth (all zeros) is taken.
  EXPECT_EQ(u.next_mac_address(), "0a:1b:2c:00:00:00");
  EXPECT_EQ(s.taken, 4U);
  EXPECT_EQ(error_text([&] { u.add_mac_address("0a:1b:2c:00:00:01"); }),
            "UniqueIdException: Duplicate MAC address 0a:1b:2c:00:00:01");
}

TEST(UniqueIdMac, SixteenCollidingDrawsGiveUpAndRegisterNothing) {
  Script s{{0x123456}};
  UniqueId u("0a:1b:2c", s.source());
  ASSERT_EQ(u.next_mac_address(), "0a:1b:2c:12:34:56");
  // Drops the draw of the successful call above, so the 16 counted below belong to the failing
  // call alone.
  s.taken = 0;
  EXPECT_EQ(error_text([&] { u.next_mac_address(); }),
            "UniqueIdException: Can't find a free MAC address!");
  EXPECT_EQ(s.taken, 16U);
  EXPECT_EQ(u.mac_address_count(), 1U);

  // A free value on the 16th draw is still taken.
  Script t{{0x123456}};
  UniqueId v("0a:1b:2c", t.source());
  v.add_mac_address("0a:1b:2c:12:34:56");
  // Fifteen taken values and then a free one put the success on the last permitted attempt. The
  // source already given to the generator sees the new list because it reads through the Script.
  t.draws = std::vector<std::uint32_t>(15, 0x123456);
  t.draws.push_back(0x000007);
  EXPECT_EQ(v.next_mac_address(), "0a:1b:2c:00:00:07");
  EXPECT_EQ(t.taken, 16U);
}

TEST(UniqueIdMac, MockModeAscendsAndReusesTheLowestFreed) {
  UniqueId u("0a:1b:2c");
  // Registered before mock mode is switched on, to show that the ascending search skips addresses
  // already held: 00 is followed by 02. Once freed, 01 is handed out ahead of 04.
  u.add_mac_address("0a:1b:2c:00:00:01");
  u.set_mock_mac_addresses(true);
  EXPECT_EQ(u.next_mac_address(), "0a:1b:2c:00:00:00");
  EXPECT_EQ(u.next_mac_address(), "0a:1b:2c:00:00:02");
  EXPECT_EQ(u.next_mac_address(), "0a:1b:2c:00:00:03");
  u.remove_mac_address("0a:1b:2c:00:00:01");
  EXPECT_EQ(u.next_mac_address(), "0a:1b:2c:00:00:01");
  EXPECT_EQ(u.next_mac_address(), "0a:1b:2c:00:00:04");
}

TEST(UniqueIdMac, RemoveLogsUnknownAndIgnoresNone) {
  UniqueId u("0a:1b:2c");
  // Nothing may be logged for an empty value or an unknown UUID, whereas an unknown MAC address
  // gives a warning and an unknown port an info record.
  LogCapture cap;
  u.remove_mac_address(std::nullopt);
  u.remove_udp_port(std::nullopt);
  u.remove_libvirt_uuid("not-there");
  EXPECT_TRUE(cap.records().empty());
  u.remove_mac_address("0a:1b:2c:00:00:09");
  u.remove_udp_port(21000);
  EXPECT_TRUE(cap.has(LogLevel::kWarning, "Unknown MAC address 0a:1b:2c:00:00:09, can't remove"));
  EXPECT_TRUE(cap.has(LogLevel::kInfo, "Unknown UDP port 21000, can't remove"));
}

// The text is lower-cased and its first eight characters are compared with the prefix; what
// follows is not examined, so "0a:1b:2cXYZ" passes. Validation registers nothing, as the count of
// zero shows.
TEST(UniqueIdMac, ValidationLowerCasesAndChecksOnlyThePrefix) {
  UniqueId u("0a:1b:2c");
  EXPECT_EQ(u.validate_mac_address("0A:1B:2C:DD:EE:FF"), "0a:1b:2c:dd:ee:ff");
  EXPECT_EQ(u.validate_mac_address("0a:1b:2cXYZ"), "0a:1b:2cxyz");
  EXPECT_EQ(u.validate_mac_address(std::nullopt), std::nullopt);
  EXPECT_EQ(u.mac_address_count(), 0U);
  try {
    u.validate_mac_address("52:54:00:AA:BB:CC");
    FAIL();
  } catch (const MACInvalid& e) {
    EXPECT_EQ(e.mac(), "52:54:00:aa:bb:cc");
    EXPECT_EQ(e.reason(), "OUI does not match");
    EXPECT_EQ(e.oui_prefix(), "0a:1b:2c");
    EXPECT_EQ(e.mac_prefix(), "52:54:00");
  }
}

TEST(UniqueIdPorts, LowestFreeFirstAndExhaustion) {
  UniqueId u("0a:1b:2c");
  EXPECT_EQ(u.next_udp_port(), 21000);
  EXPECT_EQ(u.next_udp_port(), 21001);
  u.remove_udp_port(21000);
  EXPECT_EQ(u.next_udp_port(), 21000);
  EXPECT_EQ(u.next_udp_port(), 21002);

  std::int64_t last = 0;
  // Starts at 3 because 21000, 21001 and 21002 are already held. MAX_PORT itself is not handed
  // out: the range 21000 to 65534 holds 44535 ports.
  for (std::int64_t i = 3; i < MAX_PORT - MIN_PORT; ++i) last = u.next_udp_port();
  EXPECT_EQ(last, 65534);
  EXPECT_EQ(u.udp_port_count(), 44535U);
  EXPECT_EQ(error_text([&] { u.next_udp_port(); }), "UniqueIdException: There are no free ports");
  u.remove_udp_port(40000);
  EXPECT_EQ(u.next_udp_port(), 40000);
}

// The registry is given interfaces and reaches their devices from there, so an interface without a
// device adds nothing. Port 21000 is used by both devices but is registered once, leaving 21000
// and 21001 held and 21002 next.
TEST(UniqueIdPorts, RestoreRegistersDeployedDevicesOnce) {
  UniqueId u("0a:1b:2c");
  auto undeployed = models::make<models::Interface>();
  auto a = models::make<models::Interface>();
  auto b = models::make<models::Interface>();
  auto dev_a = models::make<models::NetworkDevice>();
  dev_a->set_interface(a.get());
  dev_a->set_mac_address("0a:1b:2c:00:00:05");
  dev_a->set_src_udp_port(21000);
  dev_a->set_dst_udp_port(21001);
  auto dev_b = models::make<models::NetworkDevice>();
  dev_b->set_interface(b.get());
  dev_b->set_src_udp_port(21000);
  u.restore({undeployed});
  EXPECT_EQ(u.udp_port_count(), 0U);
  u.restore({undeployed, a, b});
  EXPECT_EQ(u.udp_port_count(), 2U);
  EXPECT_TRUE(u.has_mac_address("0a:1b:2c:00:00:05"));
  EXPECT_EQ(u.mac_address_count(), 1U);
  EXPECT_EQ(u.next_udp_port(), 21002);
}

// The order of the ids is left open. 1022 distinct values with 1 as the smallest and 1022 as the
// largest prove that each id came out exactly once.
TEST(UniqueIdJev, PoolHandsOutEveryIdOnceThenRefuses) {
  UniqueId u("0a:1b:2c");
  std::set<std::int64_t> seen;
  for (int i = 0; i < 1022; ++i) seen.insert(u.next_jev_app_id());
  EXPECT_EQ(seen.size(), 1022U);
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), 1022);
  EXPECT_EQ(error_text([&] { u.next_jev_app_id(); }), "UniqueIdException: Can't acquire AppId!");
  u.release_jev_app_id(7);
  EXPECT_EQ(error_text([&] { u.release_jev_app_id(7); }),
            "UniqueIdException: trying to release non-allocated JEV app ID");
  // With the pool otherwise empty, the released id is the only one it can return.
  EXPECT_EQ(u.next_jev_app_id(), 7);
}

TEST(UniqueIdJev, AllocateTakesAGivenIdOutOfThePool) {
  UniqueId u("0a:1b:2c");
  u.allocate_jev_app_id(7);
  // 7 was taken just above, while 0 and 1023 lie outside the pool's range of 1 to 1022; all three
  // give the same error.
  for (std::int64_t bad : {7, 0, 1023}) {
    EXPECT_EQ(error_text([&] { u.allocate_jev_app_id(bad); }),
              "UniqueIdException: trying to allocate non-free JEV app ID")
        << bad;
  }
  for (int i = 0; i < 1021; ++i) EXPECT_NE(u.next_jev_app_id(), 7);
  EXPECT_EQ(u.free_jev_app_id_count(), 0U);
}

TEST(UniqueIdJev, InterfaceMacs) {
  UniqueId u("0a:1b:2c");
  struct Case {
    std::int64_t app_id, slot;
    const char* mac;
  };
  // The app id fills the fourth and fifth bytes, high byte first: 300 is 0x012c and appears as
  // 01:2c, 1022 appears as 03:fe. Id 0 is accepted here although the pool does not hand it out.
  for (const Case& c : {Case{300, 5, "aa:bb:cc:01:2c:11"}, Case{7, 42, "aa:bb:cc:00:07:2a"},
                        Case{1022, 63, "aa:bb:cc:03:fe:3f"}, Case{0, 0, "aa:bb:cc:00:00:00"}}) {
    EXPECT_EQ(u.jev_mac_address(c.app_id, c.slot), c.mac);
    EXPECT_TRUE(u.has_mac_address(c.mac));
  }
  EXPECT_EQ(error_text([&] { u.jev_mac_address(300, 5); }),
            "UniqueIdException: Duplicate MAC address aa:bb:cc:01:2c:11");
  // Each pair breaks one bound: the app id may run from 0 to 1022 and the slot from 0 to 63.
  for (auto [app, slot] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {1023, 0}, {1, 64}, {-1, 0}, {1, -1}}) {
    // The names are copied into captures of their own because C++17 does not let a lambda capture
    // structured bindings directly.
    EXPECT_EQ(error_text([&u, app = app, slot = slot] { u.jev_mac_address(app, slot); }),
              "UniqueIdException: trying to create illegal JEV MAC address");
  }
}

TEST(UniqueIdUuid, RefusesASecondRegistration) {
  UniqueId u("0a:1b:2c");
  u.add_libvirt_uuid("u-1");
  EXPECT_EQ(error_text([&] { u.add_libvirt_uuid("u-1"); }),
            "UUIDAlreadyExists: Machine UUID u-1 is already in use on another node");
  u.remove_libvirt_uuid("u-1");
  EXPECT_NO_THROW(u.add_libvirt_uuid("u-1"));
}

// The registry following the graph's current session, as the controller sets it up.
class UniqueIdSession : public ::testing::Test {
 protected:
  UniqueIdSession() : db_(dir_.file("ids.db")) {
    ids_->set_mock_mac_addresses(true);
    // The registry gets a way to ask for the current session, not a fixed one, so sessions opened
    // later are followed as well. The graph pointer has to stay valid as long as the registry may
    // call this.
    ids_->follow([graph = &db_.graph()] { return graph->current_session(); });
  }
  db::Session session() { return db_.db_session_cls()(); }

  // The directory is declared first because the database file is created inside it, and it is
  // destroyed last for the same reason.
  db::testing::TempDir dir_;
  db::DbHandler db_;
  std::unique_ptr<UniqueId> ids_ = std::make_unique<UniqueId>("0a:1b:2c");
};

TEST_F(UniqueIdSession, ReservationsAndReleasesWaitForTheSessionsEnd) {
  const MacAddress first = "0a:1b:2c:00:00:00";
  {
    db::Session s = session();
    EXPECT_EQ(ids_->next_mac_address(), first);
    const std::int64_t port = ids_->next_udp_port();
    s.rollback();
    EXPECT_FALSE(ids_->has_mac_address(first));
    EXPECT_FALSE(ids_->has_udp_port(port));
    // The rollback freed the address, so mock mode finds it as the lowest again, and the same
    // session can go on to reserve and commit it.
    EXPECT_EQ(ids_->next_mac_address(), first);
    s.commit();
  }
  EXPECT_TRUE(ids_->has_mac_address(first));  // a committed reservation outlives its session
  {
    db::Session s = session();
    ids_->remove_mac_address(first);
    EXPECT_TRUE(ids_->has_mac_address(first)) << "freed before the commit";
    // Handing the address out while its release is pending could leave it with two owners after a
    // rollback, so the search must pass over it.
    EXPECT_NE(ids_->next_mac_address(), first);
    // Taken again by the session that released it: the release is cancelled.
    EXPECT_NO_THROW(ids_->add_mac_address(first));
    s.commit();
    EXPECT_TRUE(ids_->has_mac_address(first));
  }
  {
    db::Session s = session();
    ids_->remove_mac_address(first);
    s.commit();
    EXPECT_FALSE(ids_->has_mac_address(first));
  }
}

TEST_F(UniqueIdSession, OwnUncommittedReservationGoesAtOnceAndSessionsStayApart) {
  db::Session a = session();
  ids_->add_libvirt_uuid("u-1");
  ids_->remove_libvirt_uuid("u-1");  // never stored: free now, and nothing left for the rollback
  EXPECT_FALSE(ids_->has_libvirt_uuid("u-1"));
  const std::int64_t app = ids_->next_jev_app_id();
  // The commit makes the id a settled reservation. Without it, the releases below would not be the
  // deferred kind this part compares.
  a.commit();
  // Two sessions release the same id; the one that commits frees it, once.
  db::Session b = session();
  ids_->release_jev_app_id(app);
  // Opened while the previous session still has its release pending, so the second release is
  // noted for this newer session. Its rollback drops only its own note, and the id stays held
  // until the other session commits.
  db::Session c = session();
  ids_->release_jev_app_id(app);
  c.rollback();
  EXPECT_TRUE(ids_->held().jev_app_ids.contains(app));
  b.commit();
  EXPECT_FALSE(ids_->held().jev_app_ids.contains(app));
  // A session moved keeps what belongs to it; outside sessions changes are immediate.
  db::Session d = session();
  ids_->add_libvirt_uuid("u-2");
  db::Session moved(std::move(d));
  moved.rollback();
  EXPECT_FALSE(ids_->has_libvirt_uuid("u-2"));
  {
    // The guard needs a name, as an unnamed one would end with its statement. While it lives,
    // changes bypass the open session, so the later rollback leaves "u-3" registered.
    const auto direct = ids_->outside_sessions();
    ids_->add_libvirt_uuid("u-3");
  }
  moved.rollback();
  EXPECT_TRUE(ids_->has_libvirt_uuid("u-3"));
  // A session that outlives the registry finds it gone.
  ids_->add_libvirt_uuid("u-4");
  ids_.reset();
  // There is no expectation to check: the session still has "u-4" to undo, and the test passes if
  // the rollback gets by without the destroyed registry.
  moved.rollback();
}

TEST(LowestFreeSet, TracksFullWordsAcrossBoundaries) {
  // 130 is two more than twice 64, so with 64-bit words the run fills two words and ends inside a
  // third.
  LowestFree f(130);
  for (std::uint32_t i = 0; i < 130; ++i) {
    ASSERT_EQ(f.lowest_free(), i);
    f.insert(i);
  }
  EXPECT_EQ(f.lowest_free(), std::nullopt);
  f.erase(64);
  EXPECT_EQ(f.lowest_free(), 64U);
  f.erase(3);
  EXPECT_EQ(f.lowest_free(), 3U);
  // Valid values run from 0 to 129; one past the end is refused and does not enlarge the set.
  EXPECT_FALSE(f.insert(130));
}

}  // namespace
}  // namespace orvek_core::controller
