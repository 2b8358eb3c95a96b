/*
 * Hands out and tracks identifiers that must stay unique: MAC addresses, UDP ports, application
 * ids and machine UUIDs. A value enters its in-memory set first and is then passed to `reserved`,
 * while a removal asks `releasing` whether to free it now or leave that to a hook. Those two
 * record open sessions' claims in `pending_` and hang commit and rollback hooks on the session,
 * which end in `settle` and `free_now`. Ports and mock MACs also have a bitmap, and application
 * ids a shuffled list with a position index, which must change together with the sets.
 */
#include "orvek_core/controller/unique_id.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/common/settings.h"
#include "orvek_core/db/session.h"
#include "orvek_core/models/models.h"

namespace orvek_core::controller {
namespace {

using common::UniqueIdException;

const common::Logger& log() {
  static const common::Logger& l = common::get_logger("orvek_core.controller.unique_id");
  return l;
}

// Fills the first three bytes of `v`, leaving the fourth zero. `getrandom` may return fewer bytes
// than asked or be interrupted by a signal, so the loop continues from what it already has and
// retries on EINTR.
std::uint32_t system_random24() {
  std::uint32_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < 3) {
    ssize_t n = getrandom(p + got, 3 - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw common::RuntimeError("random source unavailable");
    }
    got += static_cast<std::size_t>(n);
  }
  return v;
}

// int(text.replace(":", "", 2), 16): the prefix's value, or ValueError.
std::uint64_t parse_prefix(std::string_view prefix) {
  // Two colons at most are removed, so "aa:bb:cc" becomes "aabbcc", while a third colon stays and
  // fails the digit check below. The limit of 16 digits keeps `stoull` within 64 bits.
  std::string digits(prefix);
  for (int i = 0; i < 2; ++i) {
    auto pos = digits.find(':');
    if (pos == std::string::npos) break;
    digits.erase(pos, 1);
  }
  // Python's int() accepts surrounding blanks and underscores between digits; a prefix of the
  // required form has neither, so plain hexadecimal digits are all that matter here.
  if (digits.empty() || digits.size() > 16 ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c); }))
    throw common::ValueError("invalid literal for int() with base 16: " +
                             common::py_repr_str(digits));
  return std::stoull(digits, nullptr, 16);
}

}  // namespace

// The free list and `jev_pos_` are built as inverses: `free_jev_app_ids_[jev_pos_[id]] == id` for
// each free id. Index 0 of `jev_pos_` keeps its -1, so id 0 counts as not free. The port bitmap
// covers 65535 - 21000 = 44535 offsets, that is ports 21000 to 65534.
UniqueId::UniqueId(std::optional<std::string> oui_prefix, RandomSource random)
    : oui_prefix_(oui_prefix ? std::move(*oui_prefix) : common::settings().oui),
      random_(random ? std::move(random) : RandomSource(system_random24)),
      shuffle_rng_(std::random_device{}()),
      free_ports_(static_cast<std::uint32_t>(MAX_PORT - MIN_PORT)) {
  free_jev_app_ids_.reserve(MAX_JEV_APP_ID);
  for (std::int64_t i = 1; i <= MAX_JEV_APP_ID; ++i) free_jev_app_ids_.push_back(i);
  std::shuffle(free_jev_app_ids_.begin(), free_jev_app_ids_.end(), shuffle_rng_);
  jev_pos_.assign(MAX_JEV_APP_ID + 1, -1);
  for (std::size_t i = 0; i < free_jev_app_ids_.size(); ++i)
    jev_pos_[static_cast<std::size_t>(free_jev_app_ids_[i])] = static_cast<std::int32_t>(i);

  // The prefix moves above the 24 low bits: "aa:bb:cc" gives 0xaabbcc000000.
  oui_ = (parse_prefix(oui_prefix_) << MAC_BITS) & OUI_MASK;
  // Called for its exception: the OUI is formatted back to text and must begin with the configured
  // prefix. "AABBCC" parses as hexadecimal but fails here, because the formatted text is
  // "aa:bb:cc:00:00:00".
  validate_mac_address(get_mac_address_oui());
}

// ---- following the session ------------------------------------------------------------------

db::Session* UniqueId::session_now() const {
  // `direct_` is a counter, so nested guards keep sessions switched off until the last one is
  // destroyed.
  if (direct_ > 0 || !session_source_) return nullptr;
  return session_source_();
}

// The hooks act only if the entry still carries this session's serial. The value may have been
// released and reserved again by another session in the meantime, and an old hook must not free
// that newer claim. Reserving the same value twice in one session leaves extra hooks, which find
// the entry gone and do nothing.
void UniqueId::reserved(Kind kind, const std::string& value) {
  db::Session* session = session_now();
  if (session == nullptr) return;
  const std::string key = key_of(kind, value);
  const std::uint64_t serial = session->serial();
  pending_[key].reserved_by = serial;
  std::weak_ptr<bool> alive = alive_;
  // The rows holding it are gone again: so is the reservation.
  session->on_rollback([this, alive, key, serial] {
    if (alive.expired()) return;
    auto it = pending_.find(key);
    if (it == pending_.end() || it->second.reserved_by != serial) return;
    // Another session's release of it has nothing left to free.
    it->second.reserved_by = 0;
    it->second.released_by.clear();
    settle(key);
    free_now(key);
  });
  session->on_commit([this, alive, key, serial] {
    if (alive.expired()) return;
    auto it = pending_.find(key);
    if (it == pending_.end() || it->second.reserved_by != serial) return;
    it->second.reserved_by = 0;
    settle(key);
  });
}

// On false the value stays registered, so nobody else can be given it until the session commits.
// The caller must then leave the sets alone, since the commit hook does the freeing through
// `free_now`.
bool UniqueId::releasing(Kind kind, const std::string& value) {
  db::Session* session = session_now();
  if (session == nullptr) return true;
  const std::string key = key_of(kind, value);
  const std::uint64_t serial = session->serial();
  Pending& p = pending_[key];
  // Reserved by this session and never stored: nothing can hold it but what is going now.
  if (p.reserved_by == serial) {
    p.reserved_by = 0;
    settle(key);
    return true;
  }
  // A second release in the same session changes nothing and adds no further hooks.
  if (std::find(p.released_by.begin(), p.released_by.end(), serial) != p.released_by.end())
    return false;
  p.released_by.push_back(serial);
  std::weak_ptr<bool> alive = alive_;
  session->on_commit([this, alive, key, serial] {
    if (alive.expired()) return;
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    auto& by = it->second.released_by;
    if (std::find(by.begin(), by.end(), serial) == by.end()) return;
    // Freed once; releases of other sessions still open have nothing left to free.
    by.clear();
    settle(key);
    free_now(key);
  });
  session->on_rollback([this, alive, key, serial] {
    if (alive.expired()) return;
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    auto& by = it->second.released_by;
    by.erase(std::remove(by.begin(), by.end(), serial), by.end());
    // The value itself was not removed from its set, so dropping the serial is all that a rollback
    // needs.
    settle(key);
  });
  return false;
}

// Cancels a release made by the current session only; one pending in another session gives false,
// and the add methods then report a duplicate. The commit hook left behind by the cancelled
// release finds its serial missing and frees nothing.
bool UniqueId::take_back(Kind kind, const std::string& value) {
  db::Session* session = session_now();
  if (session == nullptr) return false;
  auto it = pending_.find(key_of(kind, value));
  if (it == pending_.end()) return false;
  auto& by = it->second.released_by;
  auto mine = std::find(by.begin(), by.end(), session->serial());
  if (mine == by.end()) return false;
  by.erase(mine);
  // The argument refers to the key inside the entry that `settle` may erase, so `settle` must not
  // use it after the erase.
  settle(it->first);
  return true;
}

// Drops an entry once no session has a claim on it, so that `pending_` holds just values with open
// reservations or releases.
void UniqueId::settle(const std::string& key) {
  auto it = pending_.find(key);
  if (it != pending_.end() && it->second.reserved_by == 0 && it->second.released_by.empty())
    pending_.erase(it);
}

// Splits the key back into kind letter and value: "p21000" frees port 21000. It calls the erasing
// methods directly, because the `remove_` and `release_` methods would go through `releasing`
// again. Freeing a value that is already gone is harmless here.
void UniqueId::free_now(const std::string& key) {
  const std::string value = key.substr(1);
  switch (static_cast<Kind>(key.front())) {
    case Kind::mac:
      erase_mac(value);
      break;
    case Kind::port:
      erase_port(std::stoll(value));
      break;
    case Kind::uuid:
      libvirt_uuids_.erase(value);
      break;
    case Kind::jev:
      free_jev_app_id(std::stoll(value));
      break;
  }
}

UniqueId::Held UniqueId::held() const {
  Held out;
  out.mac_addresses.insert(mac_addresses_.begin(), mac_addresses_.end());
  out.udp_ports.insert(udp_ports_.begin(), udp_ports_.end());
  out.libvirt_uuids.insert(libvirt_uuids_.begin(), libvirt_uuids_.end());
  for (std::int64_t id = 1; id <= MAX_JEV_APP_ID; ++id)
    if (jev_pos_[static_cast<std::size_t>(id)] < 0) out.jev_app_ids.insert(id);
  return out;
}

// ---- MAC addresses ------------------------------------------------------------------------------

MacAddress UniqueId::_format_mac_address_string(std::uint64_t value) {
  // Seventeen characters and the terminating zero. Bits above the 48th are dropped by the masks.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x",
                static_cast<unsigned>(value >> 40 & 0xff), static_cast<unsigned>(value >> 32 & 0xff),
                static_cast<unsigned>(value >> 24 & 0xff), static_cast<unsigned>(value >> 16 & 0xff),
                static_cast<unsigned>(value >> 8 & 0xff), static_cast<unsigned>(value & 0xff));
  return buf;
}

// The OR joins the parts without overlap as long as `lower_bits` is at most MAX_MAC, since the low
// 24 bits of `oui_` are zero.
MacAddress UniqueId::_get_candidate(std::uint64_t lower_bits) const {
  return _format_mac_address_string(oui_ | lower_bits);
}

MacAddress UniqueId::get_mac_address_oui() const { return _get_candidate(0); }

// Strict parse: 17 characters, colons at indexes 2, 5, 8, 11 and 14, and lower-case digits. With
// the OUI aa:bb:cc, "aa:bb:cc:00:01:02" gives 0x102 = 258.
std::optional<std::uint32_t> UniqueId::low_part(const MacAddress& mac) const {
  if (mac.size() != 17) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 17; ++i) {
    char c = mac[i];
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
      continue;
    }
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint64_t>(d);
  }
  if ((v & OUI_MASK) != oui_) return std::nullopt;
  return static_cast<std::uint32_t>(v & MAX_MAC);
}

// The bitmap has no place for the low part ff:ff:ff, so such an address is kept in the set alone.
void UniqueId::insert_mac(const MacAddress& mac) {
  mac_addresses_.insert(mac);
  if (mock_macs_)
    if (auto low = low_part(mac); low && *low < MAX_MAC) mock_macs_->insert(*low);
}

void UniqueId::set_mock_mac_addresses(bool on) {
  mock_mac_addresses_ = on;
  if (!on) {
    mock_macs_.reset();
    return;
  }
  // The bitmap is rebuilt from the whole set, so addresses registered before mock mode was
  // switched on are not handed out again.
  mock_macs_ = std::make_unique<LowestFree>(static_cast<std::uint32_t>(MAX_MAC));
  for (const auto& mac : mac_addresses_)
    if (auto low = low_part(mac); low && *low < MAX_MAC) mock_macs_->insert(*low);
}

void UniqueId::restore(const std::vector<std::shared_ptr<models::Interface>>& interfaces) {
  for (const auto& iface : interfaces) {
    const models::NetworkDevice* dev = iface ? iface->deployment() : nullptr;
    if (dev == nullptr) continue;
    // Uses the raw inserts instead of `add_mac_address`, which would throw on a duplicate and tie
    // stored values to an open session.
    if (dev->mac_address()) insert_mac(*dev->mac_address());
    if (dev->src_udp_port()) add_port(*dev->src_udp_port());
    if (dev->dst_udp_port()) add_port(*dev->dst_udp_port());
  }
}

MacAddress UniqueId::next_mac_address() {
  return mock_mac_addresses_ ? _next_mac_address_classic() : _next_mac_address_random();
}

// Gives up after MAX_RANDOM_DRAWS collisions, so it can throw while free addresses remain. The
// mask discards any higher bits of an injected source.
MacAddress UniqueId::_next_mac_address_random() {
  for (int draw = 0; draw < MAX_RANDOM_DRAWS; ++draw) {
    MacAddress candidate = _get_candidate(random_() & MAX_MAC);
    if (!mac_addresses_.contains(candidate)) {
      insert_mac(candidate);
      reserved(Kind::mac, candidate);
      return candidate;
    }
  }
  throw UniqueIdException::no_free_random_mac();
}

MacAddress UniqueId::_next_mac_address_classic() {
  // `mock_macs_` exists whenever the mock flag is set, as `set_mock_mac_addresses` changes both. A
  // freed low part is handed out again before higher ones.
  auto low = mock_macs_->lowest_free();
  if (!low) throw UniqueIdException::no_free_mac();
  MacAddress candidate = _get_candidate(*low);
  insert_mac(candidate);
  reserved(Kind::mac, candidate);
  return candidate;
}

void UniqueId::add_mac_address(const MacAddress& mac_address) {
  // The text is compared exactly as given, without lower-casing.
  if (mac_addresses_.contains(mac_address)) {
    if (take_back(Kind::mac, mac_address)) return;
    throw UniqueIdException::duplicate_mac(mac_address);
  }
  insert_mac(mac_address);
  reserved(Kind::mac, mac_address);
}

void UniqueId::remove_mac_address(const std::optional<MacAddress>& mac_address) {
  if (!mac_address) return;
  if (!mac_addresses_.contains(*mac_address)) {
    log().warning("Unknown MAC address %s, can't remove", *mac_address);
    return;
  }
  // Within a session the address normally stays registered until commit, so `has_mac_address`
  // remains true until then.
  if (releasing(Kind::mac, *mac_address)) erase_mac(*mac_address);
}

void UniqueId::erase_mac(const MacAddress& mac) {
  if (mac_addresses_.erase(mac) == 0) return;
  if (mock_macs_)
    if (auto low = low_part(mac)) mock_macs_->erase(*low);
}

std::optional<MacAddress> UniqueId::validate_mac_address(
    const std::optional<std::string>& mac_address) const {
  if (!mac_address) return std::nullopt;
  std::string lower = *mac_address;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Only the prefix is compared; the form of the remaining characters is not checked.
  if (lower.compare(0, oui_prefix_.size(), oui_prefix_) != 0 || lower.size() < oui_prefix_.size())
    throw common::MACInvalid::oui_mismatch(lower, oui_prefix_);
  return lower;
}

// A port outside the range is recorded in the set but has no bit. Inserting into `free_ports_`
// marks the offset as taken.
void UniqueId::add_port(std::int64_t port) {
  udp_ports_.insert(port);
  if (port >= MIN_PORT && port < MAX_PORT) free_ports_.insert(static_cast<std::uint32_t>(port - MIN_PORT));
}

std::int64_t UniqueId::next_udp_port() {
  auto off = free_ports_.lowest_free();
  if (!off) throw UniqueIdException("There are no free ports");
  // With 21000 and 21001 taken, the lowest free offset is 2 and the port is 21002.
  std::int64_t port = MIN_PORT + *off;
  add_port(port);
  reserved(Kind::port, std::to_string(port));
  return port;
}

void UniqueId::remove_udp_port(std::optional<std::int64_t> udp_port) {
  if (!udp_port) return;
  if (!udp_ports_.contains(*udp_port)) {
    log().info("Unknown UDP port %d, can't remove", *udp_port);
    return;
  }
  if (releasing(Kind::port, std::to_string(*udp_port))) erase_port(*udp_port);
}

void UniqueId::erase_port(std::int64_t port) {
  if (udp_ports_.erase(port) == 0) return;
  if (port >= MIN_PORT && port < MAX_PORT) free_ports_.erase(static_cast<std::uint32_t>(port - MIN_PORT));
}

// Taking the last element leaves the other positions valid, and the earlier shuffle makes the
// order random.
std::int64_t UniqueId::next_jev_app_id() {
  if (free_jev_app_ids_.empty()) throw UniqueIdException("Can't acquire AppId!");
  std::int64_t id = free_jev_app_ids_.back();
  free_jev_app_ids_.pop_back();
  jev_pos_[static_cast<std::size_t>(id)] = -1;
  reserved(Kind::jev, std::to_string(id));
  return id;
}

void UniqueId::allocate_jev_app_id(std::int64_t app_id) {
  if (app_id < 0 || app_id > MAX_JEV_APP_ID || jev_pos_[static_cast<std::size_t>(app_id)] < 0)
    throw UniqueIdException::jev_app_id_not_free();
  // Removes from the middle in constant time by moving the last id into the gap: allocating 5 from
  // [5, 9, 2] leaves [2, 9], with 2 now at position 0.
  auto pos = static_cast<std::size_t>(jev_pos_[static_cast<std::size_t>(app_id)]);
  std::int64_t last = free_jev_app_ids_.back();
  free_jev_app_ids_[pos] = last;
  jev_pos_[static_cast<std::size_t>(last)] = static_cast<std::int32_t>(pos);
  free_jev_app_ids_.pop_back();
  // Must follow the position update above: when `app_id` is itself the last element, that update
  // writes its old position, which this line replaces with -1.
  jev_pos_[static_cast<std::size_t>(app_id)] = -1;
  reserved(Kind::jev, std::to_string(app_id));
}

void UniqueId::release_jev_app_id(std::int64_t app_id) {
  // Only ids of the pool's range can rejoin it; anything else was never handed out.
  if (app_id < 1 || app_id > MAX_JEV_APP_ID || jev_pos_[static_cast<std::size_t>(app_id)] >= 0)
    throw UniqueIdException::jev_app_id_not_allocated();
  if (releasing(Kind::jev, std::to_string(app_id))) free_jev_app_id(app_id);
}

// The early return keeps an id from entering the list twice. Both swapped positions are written
// back afterwards, which also works when `pos` equals `end`.
void UniqueId::free_jev_app_id(std::int64_t app_id) {
  if (jev_pos_[static_cast<std::size_t>(app_id)] >= 0) return;
  // Rejoin at a random place of the hand-out order.
  free_jev_app_ids_.push_back(app_id);
  std::size_t end = free_jev_app_ids_.size() - 1;
  std::size_t pos = std::uniform_int_distribution<std::size_t>(0, end)(shuffle_rng_);
  std::swap(free_jev_app_ids_[pos], free_jev_app_ids_[end]);
  jev_pos_[static_cast<std::size_t>(free_jev_app_ids_[pos])] = static_cast<std::int32_t>(pos);
  jev_pos_[static_cast<std::size_t>(free_jev_app_ids_[end])] = static_cast<std::int32_t>(end);
}

// The last byte holds `port` (0 to 3) in its high half and `bay` (0 to 15) in its low half, so
// each pair of id and slot has its own address. Id 1022 with slot 6 gives port 2, bay 1 and
// "aa:bb:cc:03:fe:21". The address is registered too, so asking again while it is held throws,
// unless this session had released it.
MacAddress UniqueId::jev_mac_address(std::int64_t app_id, std::int64_t slot) {
  if (app_id < 0 || app_id > MAX_JEV_APP_ID || slot < 0 || slot > MAX_JEV_SLOT)
    throw UniqueIdException::illegal_jev_mac();
  const std::int64_t port = slot % 4;
  const std::int64_t bay = slot / 4;
  char buf[18];
  std::snprintf(buf, sizeof buf, "aa:bb:cc:%02x:%02x:%02x", static_cast<unsigned>(app_id / 256),
                static_cast<unsigned>(app_id % 256), static_cast<unsigned>(port * 16 + bay));
  MacAddress mac = buf;
  add_mac_address(mac);
  return mac;
}

// A UUID already held is accepted again only when the current session has a pending release of it.
void UniqueId::add_libvirt_uuid(const std::string& new_uuid) {
  if (libvirt_uuids_.contains(new_uuid)) {
    if (take_back(Kind::uuid, new_uuid)) return;
    throw common::UUIDAlreadyExists::in_use(new_uuid);
  }
  libvirt_uuids_.insert(new_uuid);
  reserved(Kind::uuid, new_uuid);
}

// An unknown UUID is ignored silently, without the log entry that MACs and ports get.
void UniqueId::remove_libvirt_uuid(const std::string& uuid_to_delete) {
  if (!libvirt_uuids_.contains(uuid_to_delete)) return;
  if (releasing(Kind::uuid, uuid_to_delete)) libvirt_uuids_.erase(uuid_to_delete);
}

}  // namespace orvek_core::controller
