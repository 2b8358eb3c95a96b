/*
 * Describes the database tables of the row classes and gives those classes their shared machinery
 * and small behaviours. A single Schema object, made on first use, lists the tables with functions
 * that bind, read and copy their columns; other code reaches it through all_tables and each
 * class's static_table. A child row holds the reference and its parent a matching list, so a dying
 * row goes through its lists and clears the children's pointers. Rows can be placed in a RowArena,
 * which maps growing chunks and frees them together.
 */
#include "orvek_core/models/models.h"

#include <sys/mman.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "orvek_core/models/schema_detail.h"

namespace orvek_core::models {

// ---- ids ----------------------------------------------------------------------------------------

std::string new_uuid() {
  // Random bytes are fetched from the kernel in blocks; the controller is single-threaded, the
  // buffer is per thread anyway.
  thread_local std::array<unsigned char, 4096> pool{};
  // Starting with used at the end marks the pool as empty, so the first call on a thread fills it.
  // One fill of 4096 bytes serves 4096 / 16 = 256 ids.
  thread_local std::size_t used = pool.size();
  if (used + 16 > pool.size()) {
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for, and a signal can interrupt it, so the loop
    // goes on from got until the pool is full. If it throws, used is unchanged and the next call
    // fills again instead of handing out old bytes.
    while (got < pool.size()) {
      ssize_t n = getrandom(pool.data() + got, pool.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "getrandom");
      }
      got += static_cast<std::size_t>(n);
    }
    used = 0;
  }
  unsigned char b[16];
  std::copy_n(pool.data() + used, 16, b);
  used += 16;
  // Sets the version and variant bits of a random (version 4) UUID. For example 0xab in byte 6
  // becomes 0x4b, and 0xff in byte 8 becomes 0xbf; the other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4
    // dashes fill the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

// ---- row arena ----------------------------------------------------------------------------------

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMinChunk = std::size_t{64} << 10;
constexpr std::size_t kMaxChunk = std::size_t{64} << 20;
}  // namespace

// Releases the memory only; no row destructor runs here. Rows keep the arena alive through the
// handle in their count block, so they are destroyed before it.
RowArena::~RowArena() {
  for (const Chunk& c : chunks_) munmap(c.base, c.size);
}

// Rounds the cursor up to align, hands out that address and moves the cursor past the object.
// Nothing is given back singly, and what is left of an old chunk is abandoned once a new one is
// mapped. align must be a power of two: with align 16 an address ending in 0x09 moves up to 0x10.
void* RowArena::allocate(std::size_t bytes, std::size_t align) {
  auto aligned = [&](char* p) {
    auto v = reinterpret_cast<std::uintptr_t>(p);
    return reinterpret_cast<char*>((v + align - 1) & ~(std::uintptr_t{align} - 1));
  };
  char* p = aligned(cur_);
  if (cur_ == nullptr || p + bytes > end_) {
    // Asking for align extra bytes guarantees that the object fits even if its start has to be
    // moved up inside the new chunk.
    grow(bytes + align);
    p = aligned(cur_);
  }
  cur_ = p + bytes;
  return p;
}

// Rounds up to whole 2 MiB pages: 1 byte becomes 2 MiB, exactly 2 MiB stays as it is, one byte
// more becomes 4 MiB, and 0 stays 0. The mask works because kHugePage is a power of two.
std::size_t huge_page_round(std::size_t bytes) noexcept { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// Returns zero-filled memory that starts on a 2 MiB boundary. mmap promises only ordinary page
// alignment, so this maps one huge page too many, finds the boundary inside and unmaps both ends.
// For 4 MiB it maps 6; if the block starts 0.5 MiB past a boundary, head is 1.5 MiB and tail is 6
// - 1.5 - 4 = 0.5 MiB.
void* map_huge_pages(std::size_t bytes) {
  const std::size_t size = huge_page_round(bytes);
  const std::size_t map = size + kHugePage;
  void* base = mmap(nullptr, map, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  // Trim to a huge-page boundary on both sides.
  char* start = static_cast<char*>(base);
  auto v = reinterpret_cast<std::uintptr_t>(start);
  char* al = reinterpret_cast<char*>((v + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1));
  const auto head = static_cast<std::size_t>(al - start);
  if (head != 0) munmap(start, head);
  const std::size_t tail = map - head - size;
  if (tail != 0) munmap(al + size, tail);
  // Only advice: the result is not checked, and when the kernel declines, the memory still works
  // with ordinary pages.
  madvise(al, size, MADV_HUGEPAGE);
  return al;
}

// Takes the size that was asked for and rounds it the same way as map_huge_pages, so both must be
// given the same number of bytes.
void unmap_huge_pages(void* p, std::size_t bytes) noexcept { munmap(p, huge_page_round(bytes)); }

// Maps the next chunk and points the cursor at it. With next_ at or below 64 KiB the sizes run 64
// KiB, 128 KiB and so on, doubling up to 64 MiB; a single request above that gets a chunk large
// enough for itself.
void RowArena::grow(std::size_t at_least) {
  std::size_t size = std::clamp(next_, kMinChunk, kMaxChunk);
  size = std::max(size, at_least);
  // Big chunks are whole huge pages: the load then takes one page fault per 2 MiB instead of one
  // per 4 KiB, which is most of what placing a large graph in fresh memory costs.
  void* start = nullptr;
  if (size >= kHugePage) {
    // The rounded size is what gets recorded, so that the destructor's plain munmap covers the
    // whole mapping.
    size = huge_page_round(size);
    start = map_huge_pages(size);
  } else {
    start = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) throw std::bad_alloc();
  }
  chunks_.push_back(Chunk{start, size});
  mapped_ += size;
  cur_ = static_cast<char*>(start);
  end_ = cur_ + size;
  next_ = size * 2;
}

const std::string& RowBase::empty_id() noexcept {
  static const std::string empty;
  return empty;
}

// Finds a column by its SQL name with a linear scan and returns its position in columns, where id
// is 0. An unknown name throws instead of yielding -1, so the result can be used as an index
// directly.
int TableDesc::index(std::string_view column) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == column) return static_cast<int>(i);
  }
  throw std::out_of_range("no column " + std::string(column) + " in table " + name);
}

// ---- compute state ------------------------------------------------------------------------------

std::string_view to_text(ComputeState s) noexcept {
  switch (s) {
    case ComputeState::REGISTERED:
      return "REGISTERED";
    case ComputeState::READY:
      return "READY";
    case ComputeState::UNREGISTERED:
      return "UNREGISTERED";
  }
  return "REGISTERED";
}

// Compares against to_text, so the spelling of a state is kept in one place. The match is exact:
// "READY" is found, while "ready" and an empty text give nullopt. A new state has to be added to
// this list as well as to the switch.
std::optional<ComputeState> compute_state_from_text(std::string_view text) noexcept {
  for (auto s : {ComputeState::REGISTERED, ComputeState::READY, ComputeState::UNREGISTERED}) {
    if (to_text(s) == text) return s;
  }
  return std::nullopt;
}

bool can_connect(ComputeState s) noexcept { return s != ComputeState::UNREGISTERED; }

namespace detail {

// Stores the state as text in a column. The specialisation has to come before Schema, whose
// constructor makes a field of this type for ComputeHost.
template <>
struct Sql<ComputeState> {
  // The default must be a text that compute_state_from_text knows; otherwise hosts that take it
  // would load as UNREGISTERED.
  static constexpr const char* decl = "VARCHAR(16) NOT NULL DEFAULT 'REGISTERED'";
  static void bind(sqlite3_stmt* st, int i, ComputeState v) { bind_text(st, i, to_text(v)); }
  static void read(sqlite3_stmt* st, int i, ComputeState& v) {
    // An unknown stored state keeps the host out of service rather than failing the load.
    v = compute_state_from_text(column_text(st, i)).value_or(ComputeState::UNREGISTERED);
  }
};

// Builds the first column of each table. A loaded row is made without an id and receives it
// through this column's read function.
ColumnDesc id_column() {
  ColumnDesc d;
  d.name = "id";
  d.decl = "VARCHAR(36) NOT NULL PRIMARY KEY";
  d.bind = [](const RowBase& r, sqlite3_stmt* st, int i) { bind_text(st, i, r.id()); };
  d.read = [](RowBase& r, sqlite3_stmt* st, int i, const Resolver&) {
    RowBase::Internal::set_loaded_id(r, column_text(st, i));
  };
  // Copying one row's columns onto another must leave the target's identity alone, so this does
  // nothing.
  d.copy = [](RowBase&, const RowBase&, const Resolver&) {};
  return d;
}

// Holds the table descriptions as members so that they can refer to one another. order stores
// pointers to these members, so a Schema must not be copied or moved once it is built.
struct Schema {
  TableDesc resource_pool, builtin_user, group, group_member, compute_host, external_connector,
      notice, lab, lab_group_association, node, node_configuration, interface, link, annotation,
      smart_annotation, connector_mapping, node_deployment, serial_device, network_device, user_token,
      user_key, system_setting;
  std::vector<const TableDesc*> order;

  // Begins a table: sets its name and ordinal, adds id as column 0 and stores factories for T. It
  // must run before the table's field and ref calls, so that id stays first. Ordinals follow the
  // call order, 0 for resource_pool, 1 for builtin_user.
  template <class T>
  void start(TableDesc& t, std::string name) {
    t.name = std::move(name);
    t.ordinal = static_cast<int>(order.size());
    t.columns.push_back(id_column());
    t.make_for_load = [] { return std::static_pointer_cast<RowBase>(make_unidentified<T>()); };
    t.make_in_arena = [](const std::shared_ptr<RowArena>& arena) {
      return std::static_pointer_cast<RowBase>(make_unidentified_in<T>(arena));
    };
    // The row, its shared count block and the arena handle that block keeps.
    t.row_bytes = sizeof(T) + 48;
    order.push_back(&t);
  }

  // Parents are started before the tables that refer to them, and ref is given the parent's
  // description, so the blocks cannot be reordered freely. A second argument to field gives the
  // SQL declaration explicitly. O::cascade marks children that go with their parent, O::nullify
  // those that stay and lose the reference.
  Schema() {
    using O = OnDelete;
    start<ResourcePool>(resource_pool, "resource_pool");
    resource_pool.columns.push_back(field<&ResourcePool::label_>("label"));
    resource_pool.columns.push_back(field<&ResourcePool::description_>("description"));
    resource_pool.columns.push_back(field<&ResourcePool::is_template_>("is_template"));
    ref<&ResourcePool::template_pool_, &ResourcePool::templated_pools_>(
        resource_pool, resource_pool, "template_pool_id", "templated_pools", O::nullify);
    resource_pool.columns.push_back(field<&ResourcePool::licenses_>("licenses"));
    resource_pool.columns.push_back(field<&ResourcePool::allowed_cpus_>("allowed_cpus"));
    resource_pool.columns.push_back(field<&ResourcePool::allowed_ram_>("allowed_ram"));
    resource_pool.columns.push_back(field<&ResourcePool::allowed_disk_space_>("allowed_disk_space"));
    resource_pool.columns.push_back(field<&ResourcePool::bridges_>("bridges"));

    start<BuiltinUser>(builtin_user, "builtin_user");
    builtin_user.columns.push_back(field<&BuiltinUser::username_>("username", "VARCHAR(64) NOT NULL UNIQUE"));
    builtin_user.columns.push_back(field<&BuiltinUser::fullname_>("fullname"));
    builtin_user.columns.push_back(field<&BuiltinUser::email_>("email"));
    builtin_user.columns.push_back(field<&BuiltinUser::description_>("description"));
    builtin_user.columns.push_back(field<&BuiltinUser::admin_>("admin"));
    builtin_user.columns.push_back(field<&BuiltinUser::password_hash_>("password_hash"));
    builtin_user.columns.push_back(field<&BuiltinUser::opt_in_>("opt_in"));
    ref<&BuiltinUser::resource_pool_, &ResourcePool::users_>(builtin_user, resource_pool,
                                                              "resource_pool_id", "users", O::nullify);

    start<Group>(group, "user_group");
    group.columns.push_back(field<&Group::name_>("name", "VARCHAR(64) NOT NULL UNIQUE"));
    group.columns.push_back(field<&Group::description_>("description"));

    start<GroupMember>(group_member, "group_member");
    ref<&GroupMember::group_, &Group::memberships_>(group_member, group, "group_id", "memberships",
                                                    O::cascade);
    ref<&GroupMember::user_, &BuiltinUser::memberships_>(group_member, builtin_user, "user_id",
                                                         "memberships", O::cascade);

    start<ComputeHost>(compute_host, "compute_host");
    compute_host.columns.push_back(field<&ComputeHost::hostname_>("hostname"));
    compute_host.columns.push_back(field<&ComputeHost::server_address_>("server_address"));
    compute_host.columns.push_back(field<&ComputeHost::is_connector_>("is_connector"));
    compute_host.columns.push_back(field<&ComputeHost::is_simulator_>("is_simulator"));
    compute_host.columns.push_back(field<&ComputeHost::admission_state_>("admission_state"));

    start<ExternalConnector>(external_connector, "external_connector");
    external_connector.columns.push_back(
        field<&ExternalConnector::device_name_>("device_name", "VARCHAR(64) NOT NULL UNIQUE"));
    external_connector.columns.push_back(field<&ExternalConnector::label_>("label"));
    external_connector.columns.push_back(field<&ExternalConnector::tags_>("tags"));

    start<Notice>(notice, "system_notice");
    notice.columns.push_back(field<&Notice::level_>("level"));
    notice.columns.push_back(field<&Notice::label_>("label"));
    notice.columns.push_back(field<&Notice::content_>("content"));
    notice.columns.push_back(field<&Notice::enabled_>("enabled"));
    notice.columns.push_back(field<&Notice::acknowledged_>("acknowledged"));
    notice.columns.push_back(field<&Notice::created_>("created"));

    start<Lab>(lab, "lab");
    lab.columns.push_back(field<&Lab::title_>("title"));
    lab.columns.push_back(field<&Lab::description_>("description"));
    lab.columns.push_back(field<&Lab::notes_>("notes"));
    lab.columns.push_back(field<&Lab::created_>("created"));
    lab.columns.push_back(field<&Lab::modified_>("modified"));
    ref<&Lab::owner_, &BuiltinUser::labs_>(lab, builtin_user, "owner_id", "labs", O::nullify);

    start<LabGroupAssociation>(lab_group_association, "lab_group_association");
    ref<&LabGroupAssociation::lab_, &Lab::groups_assoc_>(lab_group_association, lab, "lab_id",
                                                         "groups_assoc", O::cascade);
    ref<&LabGroupAssociation::group_, &Group::lab_associations_>(
        lab_group_association, group, "group_id", "lab_associations", O::cascade);
    lab_group_association.columns.push_back(field<&LabGroupAssociation::write_>("write"));

    start<Node>(node, "node");
    ref<&Node::lab_, &Lab::nodes_>(node, lab, "lab_id", "nodes", O::cascade);
    node.columns.push_back(field<&Node::label_>("label"));
    node.columns.push_back(field<&Node::x_>("x"));
    node.columns.push_back(field<&Node::y_>("y"));
    node.columns.push_back(field<&Node::node_definition_>("node_definition"));
    node.columns.push_back(field<&Node::image_definition_>("image_definition"));
    node.columns.push_back(field<&Node::str_tags_>("str_tags"));
    node.columns.push_back(field<&Node::configuration_>("configuration"));
    node.columns.push_back(field<&Node::parameters_>("parameters", "TEXT NOT NULL DEFAULT '{}'"));
    node.columns.push_back(field<&Node::pinned_compute_id_>("pinned_compute_id"));
    node.columns.push_back(field<&Node::libvirt_uuid_>("libvirt_uuid"));
    node.columns.push_back(field<&Node::cpus_>("cpus"));
    node.columns.push_back(field<&Node::cpu_limit_>("cpu_limit"));
    node.columns.push_back(field<&Node::ram_>("ram"));
    node.columns.push_back(field<&Node::boot_disk_size_>("boot_disk_size"));
    node.columns.push_back(field<&Node::data_volume_>("data_volume"));
    node.columns.push_back(field<&Node::hide_links_>("hide_links"));

    start<NodeConfiguration>(node_configuration, "node_configuration");
    ref<&NodeConfiguration::node_, &Node::configs_>(node_configuration, node, "node_id", "configs",
                                                    O::cascade);
    node_configuration.columns.push_back(field<&NodeConfiguration::name_>("name"));
    node_configuration.columns.push_back(field<&NodeConfiguration::content_>("content"));
    node_configuration.columns.push_back(field<&NodeConfiguration::altered_>("altered"));

    start<Interface>(interface, "interface");
    ref<&Interface::lab_, &Lab::interfaces_>(interface, lab, "lab_id", "interfaces", O::cascade);
    ref<&Interface::node_, &Node::interfaces_>(interface, node, "node_id", "interfaces", O::cascade);
    interface.columns.push_back(field<&Interface::label_>("label"));
    interface.columns.push_back(field<&Interface::slot_>("slot"));
    interface.columns.push_back(field<&Interface::type_>("type", "VARCHAR(16) NOT NULL DEFAULT 'physical'"));
    interface.columns.push_back(field<&Interface::mac_address_>("mac_address"));

    start<Link>(link, "link");
    ref<&Link::lab_, &Lab::links_>(link, lab, "lab_id", "links", O::cascade);
    // Two references to the same parent table need separate lists: an interface finds this link in
    // links_a or links_b depending on the end it forms, and Node::links and Interface::link look
    // at both.
    ref<&Link::interface_a_, &Interface::links_a_>(link, interface, "interface_a_id", "links_a",
                                                   O::cascade);
    ref<&Link::interface_b_, &Interface::links_b_>(link, interface, "interface_b_id", "links_b",
                                                   O::cascade);
    link.columns.push_back(field<&Link::label_>("label"));
    link.columns.push_back(field<&Link::link_capture_key_>("link_capture_key", {}, true));
    link.columns.push_back(field<&Link::conditioning_>("conditioning"));

    start<Annotation>(annotation, "annotation");
    ref<&Annotation::lab_, &Lab::annotations_>(annotation, lab, "lab_id", "annotations", O::cascade);
    annotation.columns.push_back(field<&Annotation::type_>("type"));
    annotation.columns.push_back(field<&Annotation::x1_>("x1"));
    annotation.columns.push_back(field<&Annotation::y1_>("y1"));
    annotation.columns.push_back(field<&Annotation::x2_>("x2"));
    annotation.columns.push_back(field<&Annotation::y2_>("y2"));
    annotation.columns.push_back(field<&Annotation::rotation_>("rotation"));
    annotation.columns.push_back(field<&Annotation::z_index_>("z_index"));
    annotation.columns.push_back(field<&Annotation::thickness_>("thickness"));
    annotation.columns.push_back(field<&Annotation::border_radius_>("border_radius"));
    annotation.columns.push_back(field<&Annotation::color_>("color"));
    annotation.columns.push_back(field<&Annotation::border_color_>("border_color"));
    annotation.columns.push_back(field<&Annotation::border_style_>("border_style"));
    annotation.columns.push_back(field<&Annotation::text_content_>("text_content"));
    annotation.columns.push_back(field<&Annotation::text_font_>("text_font"));
    annotation.columns.push_back(field<&Annotation::text_size_>("text_size"));
    annotation.columns.push_back(field<&Annotation::text_unit_>("text_unit"));
    annotation.columns.push_back(field<&Annotation::text_bold_>("text_bold"));
    annotation.columns.push_back(field<&Annotation::text_italic_>("text_italic"));
    annotation.columns.push_back(field<&Annotation::line_start_>("line_start"));
    annotation.columns.push_back(field<&Annotation::line_end_>("line_end"));

    start<SmartAnnotation>(smart_annotation, "smart_annotation");
    ref<&SmartAnnotation::lab_, &Lab::smart_annotations_>(smart_annotation, lab, "lab_id",
                                                          "smart_annotations", O::cascade);
    smart_annotation.columns.push_back(field<&SmartAnnotation::tag_>("tag"));
    smart_annotation.columns.push_back(field<&SmartAnnotation::label_>("label"));
    smart_annotation.columns.push_back(field<&SmartAnnotation::is_on_>("is_on", "BOOLEAN NOT NULL DEFAULT 1"));
    smart_annotation.columns.push_back(field<&SmartAnnotation::padding_>("padding"));
    smart_annotation.columns.push_back(field<&SmartAnnotation::group_distance_>("group_distance"));
    smart_annotation.columns.push_back(field<&SmartAnnotation::thickness_>("thickness"));
    smart_annotation.columns.push_back(field<&SmartAnnotation::tag_offset_x_>("tag_offset_x"));
    smart_annotation.columns.push_back(field<&SmartAnnotation::tag_offset_y_>("tag_offset_y"));
    smart_annotation.columns.push_back(field<&SmartAnnotation::tag_size_>("tag_size"));
    smart_annotation.columns.push_back(field<&SmartAnnotation::z_index_>("z_index"));
    smart_annotation.columns.push_back(field<&SmartAnnotation::fill_color_>("fill_color"));
    smart_annotation.columns.push_back(field<&SmartAnnotation::border_color_>("border_color"));
    smart_annotation.columns.push_back(field<&SmartAnnotation::border_style_>("border_style"));

    start<ExternalConnectorMapping>(connector_mapping, "external_connector_mapping");
    ref<&ExternalConnectorMapping::lab_, &Lab::connector_mappings_>(
        connector_mapping, lab, "lab_id", "connector_mappings", O::cascade, true);
    connector_mapping.columns.push_back(field<&ExternalConnectorMapping::key_>("key"));
    ref<&ExternalConnectorMapping::connector_, &ExternalConnector::mappings_>(
        connector_mapping, external_connector, "connector_id", "mappings", O::nullify);

    start<NodeDeployment>(node_deployment, "node_deployment");
    ref<&NodeDeployment::node_, &Node::deployments_>(node_deployment, node, "node_id", "deployments",
                                                     O::cascade, true);
    // Host and pool are nullified, so a deployment outlives both; Node::compute_id therefore has
    // to expect a deployment without a compute.
    ref<&NodeDeployment::compute_, &ComputeHost::deployments_>(
        node_deployment, compute_host, "compute_id", "deployments", O::nullify);
    ref<&NodeDeployment::resource_pool_, &ResourcePool::deployments_>(
        node_deployment, resource_pool, "resource_pool_id", "deployments", O::nullify);
    node_deployment.columns.push_back(field<&NodeDeployment::is_simulated_>("is_simulated"));
    node_deployment.columns.push_back(field<&NodeDeployment::cpus_>("cpus"));
    node_deployment.columns.push_back(field<&NodeDeployment::cpu_limit_>("cpu_limit"));
    node_deployment.columns.push_back(field<&NodeDeployment::ram_>("ram"));
    node_deployment.columns.push_back(field<&NodeDeployment::boot_disk_size_>("boot_disk_size"));
    node_deployment.columns.push_back(field<&NodeDeployment::jev_app_id_>("jev_app_id"));
    node_deployment.columns.push_back(field<&NodeDeployment::vnc_key_>("vnc_key"));
    // Added by a later migration: ALTER TABLE appends it after the first columns.
    node_deployment.columns.push_back(
        field<&NodeDeployment::libvirt_domain_driver_>("libvirt_domain_driver"));
    node_deployment.columns.push_back(field<&NodeDeployment::image_definition_>("image_definition"));

    start<SerialDevice>(serial_device, "serial_device");
    ref<&SerialDevice::node_deployment_, &NodeDeployment::serial_devices_>(
        serial_device, node_deployment, "node_deployment_id", "serial_devices", O::cascade, true);
    serial_device.columns.push_back(field<&SerialDevice::device_number_>("device_number"));
    serial_device.columns.push_back(field<&SerialDevice::console_key_>("console_key"));

    start<NetworkDevice>(network_device, "network_device");
    ref<&NetworkDevice::node_deployment_, &NodeDeployment::network_devices_>(
        network_device, node_deployment, "node_deployment_id", "network_devices", O::cascade, true);
    ref<&NetworkDevice::interface_, &Interface::network_devices_>(
        network_device, interface, "interface_id", "network_devices", O::cascade);
    network_device.columns.push_back(field<&NetworkDevice::device_name_>("device_name"));
    network_device.columns.push_back(field<&NetworkDevice::device_number_>("device_number"));
    network_device.columns.push_back(field<&NetworkDevice::mac_address_>("mac_address"));
    network_device.columns.push_back(field<&NetworkDevice::src_udp_port_>("src_udp_port"));
    network_device.columns.push_back(field<&NetworkDevice::dst_udp_port_>("dst_udp_port"));

    start<UserToken>(user_token, "user_token");
    user_token.columns.push_back(field<&UserToken::token_hash_>("token_hash", "VARCHAR(64) NOT NULL UNIQUE", true));
    ref<&UserToken::user_, &BuiltinUser::tokens_>(user_token, builtin_user, "user_id", "tokens", O::cascade);
    user_token.columns.push_back(field<&UserToken::created_>("created"));
    user_token.columns.push_back(field<&UserToken::expires_>("expires"));

    start<UserKey>(user_key, "user_key");
    ref<&UserKey::user_, &BuiltinUser::keys_>(user_key, builtin_user, "user_id", "keys", O::cascade);
    user_key.columns.push_back(field<&UserKey::pubkey_>("pubkey"));

    start<SystemSetting>(system_setting, "system_setting");
    system_setting.columns.push_back(field<&SystemSetting::name_>("name", "VARCHAR(64) NOT NULL UNIQUE"));
    system_setting.columns.push_back(field<&SystemSetting::value_>("value"));
  }

  static Schema& get() {
    static Schema schema;
    return schema;
  }
};

// Drops the parent pointer of every child of `row`, so that a child that outlives its parent
// never points at a freed row.
void release_children(const RowBase& row) noexcept {
  // Each list knows which column of the child refers back, so an interface's links are handled
  // once for links_a and once for links_b, with the matching column each time.
  for (const ListDesc& l : row.table().lists) {
    for (const auto& child : l.snapshot(row)) {
      const ColumnDesc& c = child->table().columns[static_cast<std::size_t>(l.child_column)];
      // A child that refers to another parent by now is left alone; clearing it would cut a valid
      // reference.
      if (c.get_ref(*child) == &row) c.drop_ref(*child);
    }
  }
}

}  // namespace detail

// Gives the tables in the order they were started. Apart from resource_pool's reference to itself,
// each table comes after those it refers to, so walking the list forwards meets parents first and
// backwards meets children first.
const std::vector<const TableDesc*>& all_tables() { return detail::Schema::get().order; }

// Defines the destructor and the schema lookup of one row class. The children are released in the
// class's own destructor because its lists are still alive there; in the RowBase destructor they
// would already be gone.
#define ORVEK_ROW_IMPL(Self, member)                                                 \
  Self::~Self() { detail::release_children(*this); }                                \
  const TableDesc& Self::static_table() { return detail::Schema::get().member; }

ORVEK_ROW_IMPL(ResourcePool, resource_pool)
ORVEK_ROW_IMPL(BuiltinUser, builtin_user)
ORVEK_ROW_IMPL(Group, group)
ORVEK_ROW_IMPL(GroupMember, group_member)
ORVEK_ROW_IMPL(ComputeHost, compute_host)
ORVEK_ROW_IMPL(ExternalConnector, external_connector)
ORVEK_ROW_IMPL(Notice, notice)
ORVEK_ROW_IMPL(Lab, lab)
ORVEK_ROW_IMPL(LabGroupAssociation, lab_group_association)
ORVEK_ROW_IMPL(Node, node)
ORVEK_ROW_IMPL(NodeConfiguration, node_configuration)
ORVEK_ROW_IMPL(Interface, interface)
ORVEK_ROW_IMPL(Link, link)
ORVEK_ROW_IMPL(Annotation, annotation)
ORVEK_ROW_IMPL(SmartAnnotation, smart_annotation)
ORVEK_ROW_IMPL(ExternalConnectorMapping, connector_mapping)
ORVEK_ROW_IMPL(NodeDeployment, node_deployment)
ORVEK_ROW_IMPL(SerialDevice, serial_device)
ORVEK_ROW_IMPL(NetworkDevice, network_device)
ORVEK_ROW_IMPL(UserToken, user_token)
ORVEK_ROW_IMPL(UserKey, user_key)
ORVEK_ROW_IMPL(SystemSetting, system_setting)

// ---- behaviour of the rows ----------------------------------------------------------------------

bool ResourcePool::allows_bridge(std::string_view device_name) const {
  // No list means no restriction, while an empty list allows nothing; the two must not be confused
  // when bridges_ is set.
  if (!bridges_) return true;
  return std::find(bridges_->begin(), bridges_->end(), device_name) != bridges_->end();
}

// The pointers are not owning and stay valid only while the groups live. A membership whose group
// is gone has a null group and is skipped.
std::vector<Group*> BuiltinUser::groups() const {
  std::vector<Group*> out;
  out.reserve(memberships_.size());
  for (const auto& m : memberships_) {
    if (m->group() != nullptr) out.push_back(m->group());
  }
  return out;
}

std::vector<BuiltinUser*> Group::members() const {
  std::vector<BuiltinUser*> out;
  out.reserve(memberships_.size());
  for (const auto& m : memberships_) {
    if (m->user() != nullptr) out.push_back(m->user());
  }
  return out;
}

// Each lab appears with its permission, so a write flag of false gives "read_only". An unset
// description is written as null, keeping the key present, and associations without a lab are left
// out.
Json Group::as_dict() const {
  Json members = Json::array();
  for (const auto* user : this->members()) members.push_back(user->id());
  Json labs = Json::array();
  for (const auto& assoc : lab_associations_) {
    if (assoc->lab() == nullptr) continue;
    labs.push_back(Json{{"id", assoc->lab_id()}, {"permission", assoc->write() ? "read_write" : "read_only"}});
  }
  Json out = Json::object();
  out["id"] = id();
  out["name"] = name_;
  out["description"] = description_ ? Json(*description_) : Json();
  out["members"] = std::move(members);
  out["labs"] = std::move(labs);
  return out;
}

// Replaces the node's deployment by changing the node on the deployment's side, which holds the
// reference. The old one is detached before the new one is attached, so the node does not have two
// at once. Passing null only detaches, and passing the current one does nothing.
void Node::set_deployment(const std::shared_ptr<NodeDeployment>& deployment) {
  NodeDeployment* current = this->deployment();
  if (current == deployment.get()) return;
  if (current != nullptr) current->set_node(nullptr);
  if (deployment) deployment->set_node(this);
}

std::optional<std::string> Node::compute_id() const {
  const NodeDeployment* d = deployment();
  if (d == nullptr || d->compute() == nullptr) return std::nullopt;
  return d->compute()->id();
}

std::vector<std::string> Node::tags() const {
  std::vector<std::string> out;
  // Without this check an empty text would come out as one empty tag, because the loop below adds
  // a piece before it tests for the end.
  if (str_tags_.empty()) return out;
  std::string_view rest = str_tags_;
  while (true) {
    // Two separators in a row, or one at the end, give an empty tag. For the last piece pos is
    // npos, and substr then takes everything left.
    auto pos = rest.find(SEPARATOR);
    out.emplace_back(rest.substr(0, pos));
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + SEPARATOR.size());
  }
  return out;
}

// The reverse of tags, with two exceptions: a tag that contains SEPARATOR comes back as several,
// and a list with just one empty tag comes back as an empty list.
void Node::set_tags(const std::vector<std::string>& tags) {
  std::string joined;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i != 0) joined += SEPARATOR;
    joined += tags[i];
  }
  set_str_tags(std::move(joined));
}

// Removes the first match only, so a tag that occurs twice is still there once. When it is not
// found, nothing is written.
bool Node::remove_tag(std::string_view tag) {
  auto current = tags();
  auto it = std::find(current.begin(), current.end(), tag);
  if (it == current.end()) return false;
  current.erase(it);
  set_tags(current);
  return true;
}

std::vector<std::shared_ptr<Interface>> Node::physical_interfaces() const {
  std::vector<std::shared_ptr<Interface>> out;
  for (const auto& i : interfaces_) {
    if (i->is_physical()) out.push_back(i);
  }
  // An interface without a slot counts as INT64_MAX and goes last: slots 2, none, 0 come out as 0,
  // 2, none. The stable sort keeps equal slots in list order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a->slot().value_or(INT64_MAX) < b->slot().value_or(INT64_MAX);
  });
  return out;
}

std::vector<Link*> Node::links() const {
  std::vector<Link*> out;
  // A link between two interfaces of this same node is met twice, under links_a of one and links_b
  // of the other. The set filters out the second meeting, and the vector keeps the order of the
  // first.
  std::unordered_set<const Link*> seen;
  for (const auto& i : interfaces_) {
    for (const auto* list : {&i->links_a(), &i->links_b()}) {
      for (const auto& l : *list) {
        if (seen.insert(l.get()).second) out.push_back(l.get());
      }
    }
  }
  return out;
}

Link* Interface::link() const noexcept {
  if (!links_a_.empty()) return links_a_.front().get();
  if (!links_b_.empty()) return links_b_.front().get();
  return nullptr;
}

// Null when the link has no such interface or the interface has no node, so callers must check.
Node* Link::node_a() const noexcept { return interface_a_ != nullptr ? interface_a_->node() : nullptr; }
Node* Link::node_b() const noexcept { return interface_b_ != nullptr ? interface_b_->node() : nullptr; }

// Turns an unset or otherwise non-object value into {}, so that callers can treat the result as an
// object.
Json Link::get_conditioning() const {
  if (conditioning_.is_object()) return conditioning_;
  return Json::object();
}

std::optional<std::string> ExternalConnectorMapping::device_name() const {
  if (connector_ == nullptr) return std::nullopt;
  return connector_->device_name();
}

}  // namespace orvek_core::models
