// The lab operations of the Frontdesk over the real role manager and controller on a real
// database file: which checks each makes, in order, and the tile page's handling of a lab that
// goes away while it is built.
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "frontdesk/tests/frontdesk_fixture.h"
#include "orvek_core/system_admin/errors.h"
#include "orvek_core/system_admin/tests/admin_fixture.h"

namespace {

namespace oc = orvek_core;
namespace sa = orvek_core::system_admin;
using oc::Dict;
using sa::testing::run;

// The real rules, with every check recorded in the order it is made. `vanish` names a lab that
// is deleted from the session just before its first lab check, as a concurrent removal would.
class LabCheckRecorder : public sa::UserRoleManager {
 public:
  std::vector<std::string> calls;
  std::shared_ptr<oc::models::Lab> vanish;
  oc::common::Awaitable<void> check_lab_permission(oc::db::Session& s, std::optional<std::string> u,
                                                   std::optional<std::string> lab, sa::LabRoles r,
                                                   std::optional<sa::LabElement> e) override {
    calls.push_back("lab " + std::string(sa::to_text(r)));
    if (vanish && lab == vanish->id()) {
      s.delete_(*vanish);
      vanish.reset();
    }
    co_await UserRoleManager::check_lab_permission(s, u, lab, r, e);
  }
  oc::common::Awaitable<void> check_system_permissions(oc::db::Session& s, std::optional<std::string> u,
                                                       sa::SystemRoles r) override {
    calls.push_back("system " + std::string(sa::to_text(r)));
    co_await UserRoleManager::check_system_permissions(s, u, r);
  }
  oc::common::Awaitable<void> check_user_management_permissions(oc::db::Session& s, std::optional<std::string> u,
                                                                sa::UserManagementRoles r) override {
    calls.push_back("user " + std::string(sa::to_text(r)));
    co_await UserRoleManager::check_user_management_permissions(s, u, r);
  }
  oc::common::Awaitable<void> check_group_management_permissions(oc::db::Session& s, std::optional<std::string> u,
                                                                 std::string g, sa::GroupManagementRoles r) override {
    calls.push_back("group " + std::string(sa::to_text(r)));
    co_await UserRoleManager::check_group_management_permissions(s, u, g, r);
  }
  oc::common::Awaitable<bool> is_admin(oc::db::Session& s, std::optional<std::string> u) override {
    calls.push_back("is admin");
    co_return co_await UserRoleManager::is_admin(s, u);
  }
};

class FrontdeskLabs : public frontdesk::testing::FrontdeskFixture<LabCheckRecorder> {
 protected:
  std::vector<std::string> take_calls() { return std::exchange(roles_.calls, {}); }
};

TEST_F(FrontdeskLabs, ChecksComeFirstAndInOrder) {
  using Calls = std::vector<std::string>;
  const std::string a = p_.lab_a->id();
  struct Case {
    std::string name;
    std::function<void()> op;
    Calls calls;
  };
  const std::string empty = run(fd_->create_new_lab(s(), "empty", p_.other->id(), Dict::object())).at("id");
  const std::vector<Case> cases = {
      // is_admin is asked only with show_all.
      {"list owner", [&] { run(fd_->get_lab_list(s(), p_.owner->id(), false)); }, {}},
      {"list admin", [&] { run(fd_->get_lab_list(s(), p_.admin->id(), false)); }, {}},
      {"list owner all", [&] { run(fd_->get_lab_list(s(), p_.owner->id(), true)); }, {"is admin"}},
      {"info reader", [&] { run(fd_->get_lab_info(s(), a, p_.reader->id())); },
       {"lab ACCESS", "is admin", "user GET_OWN_INFO"}},
      {"info admin", [&] { run(fd_->get_lab_info(s(), a, p_.admin->id())); }, {"lab ACCESS", "is admin"}},
      {"tile reader", [&] { run(fd_->get_lab_tile(s(), a, p_.reader->id())); },
       {"lab ACCESS", "lab ACCESS", "is admin", "user GET_OWN_INFO"}},
      {"topology", [&] { run(fd_->get_lab_topology(s(), a, p_.writer->id())); }, {"lab ACCESS"}},
      {"tiles owner", [&] { run(fd_->populate_lab_tiles(s(), p_.owner->id())); },
       {"system STATISTICS", "is admin", "lab ACCESS", "lab ACCESS", "is admin", "user GET_OWN_INFO"}},
      {"narrow nothing", [&] { EXPECT_EQ(run(fd_->user_groups_with_access(s(), p_.reader->id(), Dict::array())),
                                         Dict::array()); },
       {"user GET_OWN_INFO"}},
      {"create plain", [&] { run(fd_->create_new_lab(s(), "t", p_.other->id(), Dict::object())); }, {"lab CREATE"}},
      {"create shared", [&] {
         run(fd_->create_new_lab(s(), "t", p_.reader->id(),
                                 Dict{{"groups", Dict::array({Dict{{"id", p_.readers->id()}, {"permission", "read_only"}}})}}));
       },
       {"lab CREATE", "group GROUP_MEMBER"}},
      // Naming somebody else as the owner is the one case that asks is_admin.
      {"create for another", [&] {
         run(fd_->create_new_lab(s(), "t", p_.admin->id(), Dict{{"owner", p_.reader->id()}}));
       },
       {"lab CREATE", "is admin"}},
      {"state", [&] { EXPECT_EQ(run(fd_->get_lab_state(s(), a, p_.reader->id())), "DEFINED_ON_CORE"); },
       {"lab ACCESS"}},
      {"element state", [&] { run(fd_->get_lab_element_state(s(), a, p_.reader->id())); }, {"lab ACCESS"}},
      {"statistics", [&] { EXPECT_TRUE(run(fd_->get_simulation_stats(s(), a, p_.reader->id())).is_null()); },
       {"lab ACCESS"}},
      // No node definitions are loaded here: start and bootstrap walk a lab without nodes.
      {"bootstrap", [&] { run(fd_->bootstrap_lab(s(), empty, p_.other->id())); }, {"lab MODIFY"}},
      {"wipe wiped", [&] { run(fd_->wipe_lab(s(), a, p_.writer->id())); }, {"lab MODIFY"}},
      {"stop", [&] { run(fd_->stop_lab(s(), a, p_.writer->id())); }, {"lab SIMULATE"}},
      // The owner rule asks is_admin only of somebody who is not the lab's owner.
      {"update texts", [&] { run(fd_->update_lab(s(), a, p_.writer->id(), Dict{{"title", "t"}})); },
       {"lab MODIFY", "is admin", "user GET_OWN_INFO"}},
      {"update owner by owner", [&] { run(fd_->update_lab(s(), a, p_.owner->id(), Dict{{"owner", p_.owner->id()}})); },
       {"lab MODIFY", "is admin", "user GET_OWN_INFO"}},
      {"update sharing", [&] {
         run(fd_->update_lab(s(), a, p_.owner->id(), Dict{{"groups", Dict::array()}}));
       },
       {"lab MODIFY", "lab MODIFY_GROUPS", "is admin", "user GET_OWN_INFO"}},
      {"update owner by admin", [&] { run(fd_->update_lab(s(), a, p_.admin->id(), Dict{{"owner", p_.owner->id()}})); },
       {"lab MODIFY", "is admin", "is admin"}},
      {"start", [&] { run(fd_->allocate_and_start_lab(s(), empty, p_.other->id())); }, {"lab SIMULATE"}},
  };
  for (const auto& c : cases) {
    take_calls();
    c.op();
    EXPECT_EQ(take_calls(), c.calls) << c.name;
  }

  // Refusals come from the first check, before any lookup: an unknown lab is refused for a
  // non-administrator and not found (after the check) for an administrator.
  const std::string unknown = "00000000-0000-4000-8000-00000000abcd";
  EXPECT_THROW(run(fd_->get_lab_info(s(), a, p_.other->id())), sa::InvalidUserRole);
  EXPECT_EQ(take_calls(), Calls{"lab ACCESS"});
  EXPECT_THROW(run(fd_->get_lab_topology(s(), unknown, p_.owner->id())), sa::InvalidUserRole);
  EXPECT_THROW(run(fd_->get_lab_tile(s(), unknown, p_.admin->id())), oc::common::LabNotFound);
  EXPECT_EQ(take_calls(), (Calls{"lab ACCESS", "lab ACCESS"}));

  // Run control and removal: a refusal is the first and only call, and changes nothing.
  const std::string title = p_.lab_a->title();
  EXPECT_THROW(run(fd_->update_lab(s(), a, p_.other->id(), Dict{{"title", "taken"}})), sa::InvalidUserRole);
  EXPECT_EQ(take_calls(), Calls{"lab MODIFY"});
  EXPECT_THROW(run(fd_->update_lab(s(), a, p_.writer->id(), Dict{{"title", "taken"}, {"owner", p_.writer->id()}})),
               sa::InvalidUserRole);
  EXPECT_EQ(take_calls(), (Calls{"lab MODIFY", "is admin"}));
  EXPECT_EQ(s().get<oc::models::Lab>(a)->title(), title);
  // An unknown lab answers as another user's lab does, so that the refusal tells nothing about
  // which labs exist; an administrator learns that it is not there.
  EXPECT_THROW(run(fd_->update_lab(s(), unknown, p_.other->id(), Dict::object())), sa::InvalidUserRole);
  EXPECT_EQ(take_calls(), Calls{"lab MODIFY"});
  EXPECT_THROW(run(fd_->update_lab(s(), unknown, p_.admin->id(), Dict::object())), oc::common::LabNotFound);
  EXPECT_EQ(take_calls(), Calls{"lab MODIFY"});
  EXPECT_THROW(run(fd_->remove_lab(s(), a, p_.writer->id())), sa::InvalidUserRole);
  EXPECT_EQ(take_calls(), Calls{"lab DELETE"});
  EXPECT_THROW(run(fd_->stop_lab(s(), a, p_.reader->id())), sa::InvalidUserRole);
  EXPECT_THROW(run(fd_->wipe_lab(s(), a, p_.reader->id())), sa::InvalidUserRole);
  EXPECT_EQ(take_calls(), (Calls{"lab SIMULATE", "lab MODIFY"}));
  // A wiped lab goes, with its elements, once the session commits.
  const std::string b = p_.lab_b->id(), node_b = p_.node_b->id();
  run(fd_->remove_lab(s(), b, p_.other->id()));
  EXPECT_EQ(take_calls(), Calls{"lab DELETE"});
  s().commit();
  EXPECT_EQ(s().get<oc::models::Lab>(b), nullptr);
  EXPECT_EQ(s().get<oc::models::Node>(node_b), nullptr);
}

TEST_F(FrontdeskLabs, ListsAndNarrowing) {
  const std::string a = p_.lab_a->id(), b = p_.lab_b->id();
  // The administrator without show_all gets what user_labs_with_access names (every lab here).
  EXPECT_EQ(run(fd_->get_lab_list(s(), p_.admin->id(), false)), (Dict{a, b}));
  EXPECT_EQ(run(fd_->get_lab_list(s(), p_.reader->id(), true)), Dict{a});
  EXPECT_EQ(run(fd_->get_lab_list(s(), p_.other->id(), true)), Dict{b});
  // Entries kept whole, in order, as often as they appear; ids of other groups dropped.
  Dict groups = Dict::array({Dict{{"id", p_.readers->id()}, {"permission", "read_only"}},
                             Dict{{"id", p_.writers->id()}, {"permission", "read_write"}},
                             Dict{{"id", p_.readers->id()}, {"permission", "read_write"}}});
  Dict mine = run(fd_->user_groups_with_access(s(), p_.reader->id(), groups));
  EXPECT_EQ(mine, (Dict::array({groups[0], groups[2]})));
  // A permission word is exact; the group list is left as the request gave it on a refusal.
  for (const char* word : {"Read_Only", "READ_WRITE", "write", ""}) {
    Dict data{{"groups", Dict::array({Dict{{"id", p_.readers->id()}, {"permission", word}}})}};
    const Dict before = data;
    EXPECT_THROW(run(fd_->_parse_group_data(s(), p_.admin->id(), data)), oc::common::KeyError) << word;
    EXPECT_EQ(data, before) << word;
  }
  Dict data{{"groups", Dict::array({Dict{{"id", p_.writers->id()}, {"permission", "read_write"}},
                                    Dict{{"id", p_.readers->id()}, {"permission", "read_only"}}})}};
  run(fd_->_parse_group_data(s(), p_.admin->id(), data));
  EXPECT_EQ(data["groups"], (Dict::array({Dict::array({p_.writers->id(), true}), Dict::array({p_.readers->id(), false})})));
  // Keys that are no lab field never reach the lab model.
  EXPECT_THROW(run(fd_->create_new_lab(s(), "t", p_.owner->id(), Dict{{"created", 0}})), oc::common::KeyError);
}

TEST_F(FrontdeskLabs, TilePageLeavesOutALabRemovedMeanwhile) {
  const std::string a = p_.lab_a->id(), b = p_.lab_b->id();
  struct Case {
    std::string name;
    std::shared_ptr<oc::models::BuiltinUser> user;
    std::shared_ptr<oc::models::Lab> vanish;
    std::vector<std::string> tiles;
  };
  // An administrator's tile check finds the lab gone (not found), anybody else's is refused.
  const Case cases[] = {
      {"admin", p_.admin, p_.lab_b, {a}},
      {"other", p_.other, p_.lab_b, {}},
      {"admin, nothing removed", p_.admin, nullptr, {a, b}},
  };
  for (const auto& c : cases) {
    session_.emplace(db_->db_session_cls()());  // a fresh session: the previous case's deletion undone
    roles_.vanish = c.vanish ? s().get<oc::models::Lab>(c.vanish->id()) : nullptr;
    Dict page = run(fd_->populate_lab_tiles(s(), c.user->id()));
    std::vector<std::string> keys;
    for (const auto& [k, _] : page.at("lab_tiles").items()) keys.push_back(k);
    EXPECT_EQ(keys, c.tiles) << c.name;
  }
}

// A refusal of a lab that still exists fails the whole page.
class RefusingLabA : public LabCheckRecorder {
 public:
  std::string refused;
  oc::common::Awaitable<void> check_lab_permission(oc::db::Session& s, std::optional<std::string> u,
                                                   std::optional<std::string> lab, sa::LabRoles r,
                                                   std::optional<sa::LabElement> e) override {
    if (lab == refused) throw sa::InvalidUserRole("refused for the test");
    co_await LabCheckRecorder::check_lab_permission(s, u, lab, r, e);
  }
};

TEST_F(FrontdeskLabs, TilePageFailsWholeOnARefusal) {
  RefusingLabA refusing;
  refusing.refused = p_.lab_a->id();
  cam_.user_role_manager = &refusing;
  EXPECT_THROW(run(fd_->populate_lab_tiles(s(), p_.admin->id())), sa::InvalidUserRole);
}

}  // namespace
