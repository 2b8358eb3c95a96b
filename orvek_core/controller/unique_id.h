#pragma once
// The controller's registry of identifiers that must not clash between the nodes, interfaces and
// links of all its labs: MAC addresses inside the controller's OUI, MAC addresses of jev router
// interfaces, UDP ports of link endpoints, jev application ids and machine UUIDs of defined nodes.
//
// Everything lives in memory; the controller refills the registry from the database at start.
// Used from the controller's one event loop only: no operation waits, nothing is locked.
//
// UDP ports (21000..65534) and, in mock mode, MAC low parts are kept in a lowest-free bitmap, so
// handing out the lowest free value costs a few word reads, not a scan of the range.
//
// The registry follows the database session whose rows hold the identifiers (`follow`): what is
// reserved while a session is open is freed again when that session rolls back, and what is
// released only becomes free when it commits, so the registry always matches the stored rows and
// no operation needs an undo of its own. Releasing what the same session reserved and has not
// committed frees it at once; reserving again what the same session released cancels the
// release. Without a session (or inside `outside_sessions`) every change takes effect at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvek_core/controller/lowest_free.h"

namespace orvek_core::models {
class Interface;
}
namespace orvek_core::db {
class Session;
}

namespace orvek_core::controller {

using MacAddress = std::string;

// End of the UDP port range; the range handed out is MIN_PORT..MAX_PORT-1.
inline constexpr std::int64_t MAX_PORT = 65535;
inline constexpr std::int64_t MIN_PORT = 21000;

class UniqueId {
 public:
  static constexpr int MAC_BITS = 24;
  static constexpr std::uint64_t MAX_MAC = (std::uint64_t{1} << MAC_BITS) - 1;
  static constexpr std::uint64_t OUI_MASK = 0xFFFFFF000000ULL;
  static constexpr int MAX_RANDOM_DRAWS = 16;
  static constexpr std::int64_t MAX_JEV_APP_ID = 1022;
  static constexpr std::int64_t MAX_JEV_SLOT = 63;

  // 24 random bits per call (only the low 24 bits are used).
  using RandomSource = std::function<std::uint32_t()>;

  // `oui_prefix` absent: the OUI setting. Fails with ValueError when the prefix is not
  // hexadecimal after its colons are removed, and with MACInvalid when it is not three
  // lower-case two-digit groups. `random` absent: the system's cryptographically strong source.
  explicit UniqueId(std::optional<std::string> oui_prefix = std::nullopt,
                    RandomSource random = {});
  // Session hooks point back here: the registry stays where it was made.
  UniqueId(UniqueId&&) = delete;
  UniqueId& operator=(UniqueId&&) = delete;

  // The session reservations and releases belong to, asked at each change; null: none.
  using SessionSource = std::function<db::Session*()>;
  void follow(SessionSource source) { session_source_ = std::move(source); }
  // While the returned guard lives, changes take effect at once whatever session is open (the
  // rebuild from stored rows registers what is already committed).
  class Direct {
   public:
    explicit Direct(UniqueId& ids) : ids_(&ids) { ++ids_->direct_; }
    Direct(const Direct&) = delete;
    Direct& operator=(const Direct&) = delete;
    ~Direct() { --ids_->direct_; }

   private:
    UniqueId* ids_;
  };
  [[nodiscard]] Direct outside_sessions() { return Direct(*this); }

  // Everything registered now, pending releases included: for checks against stored rows.
  struct Held {
    std::set<MacAddress> mac_addresses;
    std::set<std::int64_t> udp_ports;
    std::set<std::string> libvirt_uuids;
    std::set<std::int64_t> jev_app_ids;
    bool operator==(const Held&) const = default;
  };
  Held held() const;

  const std::string& oui_prefix() const noexcept { return oui_prefix_; }
  std::uint64_t oui() const noexcept { return oui_; }

  // Registers the MAC and both UDP ports of every deployed interface; duplicates are absorbed.
  void restore(const std::vector<std::shared_ptr<models::Interface>>& interfaces);

  MacAddress get_mac_address_oui() const;
  // A new MAC in the OUI, registered: random, or ascending in mock mode.
  MacAddress next_mac_address();
  // UniqueIdException "Duplicate MAC address <mac>" when registered already.
  void add_mac_address(const MacAddress& mac_address);
  void remove_mac_address(const std::optional<MacAddress>& mac_address);
  // Lower-cased address when it begins with the OUI prefix; MACInvalid otherwise. Registers
  // nothing.
  std::optional<MacAddress> validate_mac_address(const std::optional<std::string>& mac_address) const;
  bool has_mac_address(const MacAddress& mac) const { return mac_addresses_.contains(mac); }

  // The lowest free port from 21000 to 65534, registered; "There are no free ports" when none.
  std::int64_t next_udp_port();
  void remove_udp_port(std::optional<std::int64_t> udp_port);
  bool has_udp_port(std::int64_t port) const { return udp_ports_.contains(port); }

  std::int64_t next_jev_app_id();
  void allocate_jev_app_id(std::int64_t app_id);
  void release_jev_app_id(std::int64_t app_id);
  std::size_t free_jev_app_id_count() const noexcept { return free_jev_app_ids_.size(); }
  MacAddress jev_mac_address(std::int64_t app_id, std::int64_t slot);

  void add_libvirt_uuid(const std::string& new_uuid);
  void remove_libvirt_uuid(const std::string& uuid_to_delete);
  bool has_libvirt_uuid(const std::string& uuid) const { return libvirt_uuids_.contains(uuid); }

  // Mock mode: MACs are handed out in ascending order of their low part.
  void set_mock_mac_addresses(bool on);
  bool mock_mac_addresses() const noexcept { return mock_mac_addresses_; }

  std::size_t mac_address_count() const noexcept { return mac_addresses_.size(); }
  std::size_t udp_port_count() const noexcept { return udp_ports_.size(); }

  static MacAddress _format_mac_address_string(std::uint64_t value);

 private:
  MacAddress _get_candidate(std::uint64_t lower_bits) const;
  MacAddress _next_mac_address_random();
  MacAddress _next_mac_address_classic();
  // The low part of a MAC text inside the OUI, for the mock-mode bitmap; nullopt otherwise.
  std::optional<std::uint32_t> low_part(const MacAddress& mac) const;
  void insert_mac(const MacAddress& mac);
  void add_port(std::int64_t port);
  void erase_mac(const MacAddress& mac);
  void erase_port(std::int64_t port);
  void free_jev_app_id(std::int64_t app_id);

  // Session bookkeeping, by key: a kind letter and the value as text.
  enum class Kind : char { mac = 'm', port = 'p', uuid = 'u', jev = 'j' };
  struct Pending {
    std::uint64_t reserved_by = 0;             // serial of the session, 0: none
    std::vector<std::uint64_t> released_by;    // serials of sessions that released it
  };
  db::Session* session_now() const;
  static std::string key_of(Kind kind, std::string_view value) {
    return static_cast<char>(kind) + std::string(value);
  }
  // After a value was registered.
  void reserved(Kind kind, const std::string& value);
  // Before a registered value goes: true when it is to be freed now.
  bool releasing(Kind kind, const std::string& value);
  // A held value is taken again: true when it was this session's pending release (now cancelled).
  bool take_back(Kind kind, const std::string& value);
  void free_now(const std::string& key);
  void settle(const std::string& key);

  SessionSource session_source_;
  int direct_ = 0;
  std::unordered_map<std::string, Pending> pending_;
  // Hooks left in sessions that outlive the registry find it gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::string oui_prefix_;
  std::uint64_t oui_ = 0;
  RandomSource random_;
  std::unordered_set<MacAddress> mac_addresses_;
  std::unordered_set<std::int64_t> udp_ports_;
  std::unordered_set<std::string> libvirt_uuids_;
  // Free application ids in hand-out order (taken from the back), and each id's position.
  std::vector<std::int64_t> free_jev_app_ids_;
  std::vector<std::int32_t> jev_pos_;  // -1: not free
  std::mt19937 shuffle_rng_;
  bool mock_mac_addresses_ = false;
  LowestFree free_ports_;
  std::unique_ptr<LowestFree> mock_macs_;  // low parts 0..MAX_MAC-1, only in mock mode
};

}  // namespace orvek_core::controller
