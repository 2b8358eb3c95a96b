// The group half of the user management: groups, their members and the labs shared with them.
// Every change goes through the caller's session; nothing here commits, so a request that fails
// part way keeps none of it.
#include <algorithm>
#include <cctype>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/system_admin/errors.h"
#include "orvek_core/system_admin/user_management.h"

namespace orvek_core::system_admin {

namespace m = orvek_core::models;

namespace {

// Both limits are compared with std::string::size(), so they count bytes: a name of 33 two-byte
// UTF-8 letters measures 66 and is refused.
constexpr std::size_t kMaxGroupNameLength = 64;
constexpr std::size_t kMaxGroupDescriptionLength = 4096;

std::shared_ptr<m::Group> group_or_throw(Session& session, const std::string& group_id) {
  auto group = session.get<m::Group>(group_id);
  if (!group) throw GroupNotFound(group_id);
  return group;
}

// The comparison is exact, so "Ops" and "ops" are two different groups.
std::shared_ptr<m::Group> group_named(Session& session, const std::string& name) {
  return session.one_or_none<m::Group>([&](const m::Group& g) { return g.name() == name; });
}

// Checks the text without touching a group, so group_create can call it before it makes one and
// set_name before it changes one.
std::string group_name_text(const Dict& value) {
  if (!value.is_string()) throw InvalidAccountData("name: expected text");
  const std::string& name = value.get_ref<const std::string&>();
  if (name.empty() || name.size() > kMaxGroupNameLength)
    throw InvalidAccountData("name: must be 1 to 64 characters");
  // std::iscntrl is defined only for EOF and values an unsigned char can hold; a plain char may be
  // negative for bytes above 0x7F.
  for (unsigned char c : name) {
    if (std::iscntrl(c)) throw InvalidAccountData("name: no control characters");
  }
  return name;
}

// A match that is the group itself is no clash. An update may therefore repeat the current name,
// and group_create may pass its fields through here after it has already named the group.
void set_name(Session& session, m::Group& group, const Dict& value) {
  std::string name = group_name_text(value);
  auto other = group_named(session, name);
  if (other && other.get() != &group) throw NameInUse("name: " + name + " is taken");
  group.set_name(std::move(name));
}

// Null clears the description, while an empty string is stored as text. A text of exactly 4096
// bytes still passes.
void set_description(m::Group& group, const Dict& value) {
  if (value.is_null()) {
    group.set_description(std::nullopt);
    return;
  }
  if (!value.is_string()) throw InvalidAccountData("description: expected text or null");
  if (value.get_ref<const std::string&>().size() > kMaxGroupDescriptionLength)
    throw InvalidAccountData("description: too long");
  group.set_description(value.get<std::string>());
}

// The members become exactly the named users; a user named twice is a member once.
void set_members(Session& session, m::Group& group, const Dict& value) {
  // The whole list is resolved to users before a membership is touched, so a bad or unknown id
  // throws while the group still has its old members.
  if (!value.is_array()) throw InvalidAccountData("members: expected a list of user ids");
  std::vector<std::shared_ptr<m::BuiltinUser>> wanted;
  for (const auto& id : value) {
    if (!id.is_string()) throw InvalidAccountData("members: expected a list of user ids");
    auto user = session.get<m::BuiltinUser>(id.get<std::string>());
    if (!user) throw UserNotFound(id.get<std::string>());
    // Equal shared_ptrs hold the same address, so dropping a repeated user relies on the session
    // giving back one object for one id.
    if (std::find(wanted.begin(), wanted.end(), user) == wanted.end()) wanted.push_back(user);
  }
  auto current = group.memberships();  // a copy: deleting shrinks the group's list
  for (const auto& mem : current) {
    bool keep = std::any_of(wanted.begin(), wanted.end(), [&](const auto& u) { return u.get() == mem->user(); });
    if (!keep) session.delete_(*mem);
  }
  // Users who stay keep their existing membership row. With members A and B and a wanted list of B
  // and C, the loop above deletes A, B is skipped here and only C gets a new row.
  for (const auto& user : wanted) {
    const auto& now = group.memberships();
    if (std::any_of(now.begin(), now.end(), [&](const auto& mem) { return mem->user() == user.get(); })) continue;
    auto mem = m::make<m::GroupMember>();
    mem->set_group(&group);
    mem->set_user(user);
    session.add(mem);
  }
}

// A key that is absent leaves its field as it is. An unknown key throws when the loop reaches it,
// so fields visited earlier have already been set on the group by then.
void apply_group_fields(Session& session, m::Group& group, const Dict& fields) {
  if (!fields.is_object()) throw InvalidAccountData("group: expected an object");
  for (const auto& [key, value] : fields.items()) {
    if (key == "name") {
      set_name(session, group, value);
    } else if (key == "description") {
      set_description(group, value);
    } else if (key == "members") {
      set_members(session, group, value);
    } else {
      throw InvalidAccountData(key + ": not a group field");
    }
  }
}

// The group's labs become the pairs the source hands out, in that order; a lab named twice keeps
// one share, with the flag named last.
void replace_labs(Session& session, m::Group& group, const LabPairSource& source) {
  // The old shares go before the source is first asked, so a source that yields nothing leaves the
  // group without labs.
  auto current = group.lab_associations();  // a copy: deleting shrinks the group's list
  for (const auto& assoc : current) session.delete_(*assoc);
  // The source is called until it returns an empty optional. A null lab throws in the middle of
  // the exchange, with the old shares already deleted in the session.
  while (auto pair = source()) {
    const std::shared_ptr<m::Lab> lab = pair->first;
    const bool write = pair->second;
    if (!lab) throw common::ValueError("labs: a lab entry without its lab");
    // The list is read again for each pair so that shares made by earlier pairs are found. The
    // pairs (L1, false), (L2, true), (L1, true) end as L1 then L2, both with write.
    const auto& now = group.lab_associations();
    auto same = std::find_if(now.begin(), now.end(), [&](const auto& a) { return a->lab() == lab.get(); });
    if (same != now.end()) {
      (*same)->set_write(write);
      continue;
    }
    auto assoc = m::make<m::LabGroupAssociation>();
    assoc->set_group(&group);
    assoc->set_write(write);
    assoc->set_lab(lab);
    session.add(assoc);
  }
}

}  // namespace

Awaitable<Dict> UserManagement::group_list(Session& session) {
  auto groups = session.all<m::Group>();
  // Names are ordered by byte value, so "Zeta" comes before "alpha".
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a->name() < b->name(); });
  Dict out = Dict::array();
  for (const auto& g : groups) out.push_back(g->as_dict());
  co_return out;
}

Awaitable<std::shared_ptr<m::Group>> UserManagement::group_get(Session& session, std::string group_id) {
  co_return group_or_throw(session, group_id);
}

Awaitable<Dict> UserManagement::group_labs_list(Session& session, std::string group_id) {
  Dict out = Dict::array();
  for (const auto& assoc : group_or_throw(session, group_id)->lab_associations()) {
    // A share that has no lab behind it is left out of the list instead of being reported with its
    // id.
    if (assoc->lab() != nullptr) out.push_back(assoc->lab_id());
  }
  co_return out;
}

Awaitable<Dict> UserManagement::group_members_list(Session& session, std::string group_id) {
  // Starting from an array makes a group without members come out as an empty list and not as
  // null.
  Dict out = Dict::array();
  for (const auto* user : group_or_throw(session, group_id)->members()) out.push_back(user->id());
  co_return out;
}

// The name is checked for presence, form and clash before a group exists. The fields are then
// applied as in an update, which handles the name a second time along with the description and
// members.
Awaitable<std::shared_ptr<m::Group>> UserManagement::group_create(Session& session, GroupData data) {
  if (!data.fields.is_object()) throw InvalidAccountData("group: expected an object");
  auto name = data.fields.find("name");
  if (name == data.fields.end()) throw InvalidAccountData("name: required");
  const std::string text = group_name_text(*name);
  if (group_named(session, text)) throw NameInUse("name: " + text + " is taken");
  auto group = m::make<m::Group>();
  group->set_name(text);
  session.add(group);
  apply_group_fields(session, *group, data.fields);
  if (data.labs) replace_labs(session, *group, *data.labs);
  co_return group;
}

// Without a lab source the shares stay untouched; a source that hands out no pairs removes them
// all. An empty fields object changes nothing.
Awaitable<std::shared_ptr<m::Group>> UserManagement::group_update(Session& session, std::string group_id,
                                                                 GroupData data) {
  auto group = group_or_throw(session, group_id);
  apply_group_fields(session, *group, data.fields);
  if (data.labs) replace_labs(session, *group, *data.labs);
  co_return group;
}

// An unknown id throws GroupNotFound, so deleting the same group again is an error once it is
// gone. The result is a null Dict, not an empty object.
Awaitable<Dict> UserManagement::group_delete(Session& session, std::string group_id) {
  session.delete_(*group_or_throw(session, group_id));
  co_return Dict();
}

}  // namespace orvek_core::system_admin
