// Topology import, legacy import and the sample labs of the Frontdesk over the real controller
// on a real database file: the rights each checks, in order, and what a refusal leaves; the
// "lab" section handed to the creator; the legacy notes text; the sample catalogue.
#include <functional>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "frontdesk/tests/frontdesk_fixture.h"
#include "orvek_core/common/import_export/import_export.h"
#include "orvek_core/common/import_export/import_tavro.h"
#include "orvek_core/sample/sample_data.h"
#include "orvek_core/system_admin/tests/admin_fixture.h"

namespace {

namespace oc = orvek_core;
namespace sa = orvek_core::system_admin;
namespace ie = orvek_core::common::import_export;
using oc::Dict;
using sa::testing::run;

// The real rules, every check recorded; a role in `refuse` is refused whoever asks.
class ImportRoleRecorder : public sa::UserRoleManager {
 public:
  // Every question in the order it was asked. The entry keeps the role and whether a lab was
  // named, but leaves out the user, the lab id and the element.
  std::vector<std::string> calls;
  std::set<sa::LabRoles> refuse;
  oc::common::Awaitable<void> check_lab_permission(oc::db::Session& s, std::optional<std::string> u,
                                                   std::optional<std::string> lab, sa::LabRoles r,
                                                   std::optional<sa::LabElement> e) override {
    // Recorded before the refusal, so a refused check still shows up as the last entry of the
    // list.
    calls.push_back("lab " + std::string(sa::to_text(r)) + (lab ? " on a lab" : ""));
    // This refusal comes before the real rules are asked, so it hits an administrator or an owner
    // just the same.
    if (refuse.contains(r)) throw sa::InvalidUserRole("User does not have lab role " + std::string(sa::to_text(r)));
    co_await UserRoleManager::check_lab_permission(s, u, lab, r, e);
  }
  oc::common::Awaitable<bool> is_admin(oc::db::Session& s, std::optional<std::string> u) override {
    // Only recorded, never forced: the answer is that of the real rules, and `refuse` has no
    // effect here.
    calls.push_back("is admin");
    co_return co_await UserRoleManager::is_admin(s, u);
  }
};

// A legacy converter that reports what the test scripts; counts how often one is built.
struct ScriptedLegacy {
  // Raised by the factory set in SetUp, not by the converter itself, so an unchanged count means
  // that the factory never ran.
  int built = 0;
  std::string last_text;
  Dict topology;
  std::vector<std::string> notes, warnings;
};

// Keeps a reference to the script, so the script must outlive the converter. The results are
// copied when import_from_source() runs, and whatever a test changes before then is still taken
// up.
class ScriptedConverter : public ie::LegacyConverter {
 public:
  explicit ScriptedConverter(ScriptedLegacy& script) : script_(script) {}
  void import_from_source() override {
    topology = script_.topology;
    notes = script_.notes;
    warnings = script_.warnings;
  }

 private:
  ScriptedLegacy& script_;
};

// Each test runs against its own frontdesk, with ImportRoleRecorder as role manager and a scripted
// converter in place of the legacy one. Tests set `script_` and `roles_.refuse` before a call,
// then look at the reply, the database and the recorded questions.
class FrontdeskImport : public frontdesk::testing::FrontdeskFixture<ImportRoleRecorder> {
 protected:
  void SetUp() override {
    nd_.load_folder(ORVEK_SHIPPED_DEFINITIONS);
    open_database();
    add_principals();
    session_->commit();
    // The text given here equals the first three bytes of the MAC address in two_servers().
    make_controller("0a:1b:2c");
    cam_.user_management = &um_;
    make_frontdesk();
    // Set after make_frontdesk(), because `fd_` must exist first. The text is kept in `last_text`
    // and does not reach the converter, so what an import yields depends on the script alone.
    fd_->legacy_converter = [this](std::string text) -> std::unique_ptr<ie::LegacyConverter> {
      ++script_.built;
      script_.last_text = std::move(text);
      return std::make_unique<ScriptedConverter>(script_);
    };
  }
  // Returns the questions recorded so far and leaves the list empty, so that the next case starts
  // from nothing.
  std::vector<std::string> take_calls() { return std::exchange(roles_.calls, {}); }
  std::shared_ptr<oc::models::Lab> lab_of(const Dict& reply) { return s().get<oc::models::Lab>(reply.at("id").get<std::string>()); }

  // Two servers on one link; the first pinned and with a user MAC address.
  static Dict two_servers() {
    // Both nodes call their interface "i0", so an interface id is unique only within its node and
    // the link has to name node and interface together. The title and owner in the "lab" section
    // are there to be overridden: tests check which of them survive an import.
    return Dict::parse(R"({
      "lab": {"title": "from the file", "description": "d", "notes": "n", "owner": "someone else"},
      "nodes": [
        {"id": "n0", "label": "server-1", "node_definition": "linux_server",
         "pinned_compute_id": "00000000-0000-4000-8000-00000000c0de",
         "interfaces": [{"id": "i0", "label": "eth0", "slot": 0, "mac_address": "0a:1b:2c:00:00:01"}]},
        {"id": "n1", "label": "server-2", "node_definition": "linux_server",
         "interfaces": [{"id": "i0", "label": "eth0", "slot": 0}]}],
      "links": [{"id": "l0", "node_a": "n0", "node_b": "n1", "interface_a": "i0", "interface_b": "i0",
                 "conditioning": {}}]})");
  }

  ScriptedLegacy script_;
};

// Runs its cases one after the other on a single session, so labs pile up and each case compares
// the count with the one taken just before it. The expected list of questions is exact: it fixes
// the order, and it also proves that nothing more is asked after a refusal.
TEST_F(FrontdeskImport, RightsComeFirstAndARefusalMakesNothing) {
  using Calls = std::vector<std::string>;
  script_.topology = ie::link_topology_patch(two_servers());
  const std::string user = p_.other->id();
  const struct {
    const char* name;
    std::function<void()> op;
    // Also tells the expected outcome: an empty set means that the operation succeeds, any role in
    // it means that it is refused.
    std::set<sa::LabRoles> refuse;
    Calls calls;
  } cases[] = {
      {"import", [&] { run(fd_->import_topology(s(), user, two_servers(), std::nullopt)); }, {},
       {"lab CREATE", "is admin"}},
      {"import refused", [&] { run(fd_->import_topology(s(), user, two_servers(), std::nullopt)); },
       {sa::LabRoles::CREATE}, {"lab CREATE"}},
      {"legacy", [&] { run(fd_->import_legacy_topology(s(), user, "text", "t")); }, {}, {"lab CREATE", "is admin"}},
      {"legacy refused", [&] { run(fd_->import_legacy_topology(s(), user, "text", "t")); }, {sa::LabRoles::CREATE},
       {"lab CREATE"}},
      {"sample list", [&] { run(fd_->get_sample_lab_list(s(), user)); }, {}, {"lab SAMPLE_LABS"}},
      {"sample list without the sample right", [&] { run(fd_->get_sample_lab_list(s(), user)); },
       {sa::LabRoles::SAMPLE_LABS}, {"lab SAMPLE_LABS"}},
      {"sample load", [&] { run(fd_->load_sample_lab(s(), "two_routers", user)); }, {},
       {"lab SAMPLE_LABS", "lab CREATE"}},
      // The sample right alone lists the samples but loads none.
      {"sample load without create", [&] { run(fd_->load_sample_lab(s(), "two_routers", user)); },
       {sa::LabRoles::CREATE}, {"lab SAMPLE_LABS", "lab CREATE"}},
      {"sample load with create alone", [&] { run(fd_->load_sample_lab(s(), "two_routers", user)); },
       {sa::LabRoles::SAMPLE_LABS}, {"lab SAMPLE_LABS"}},
  };
  for (const auto& c : cases) {
    roles_.refuse = c.refuse;
    const std::size_t labs = s().all<oc::models::Lab>().size();
    const int built = script_.built;
    bool refused = false;
    // Only the role error counts as a refusal. Any other exception leaves the test body and fails
    // the test.
    try {
      c.op();
    } catch (const sa::InvalidUserRole&) {
      refused = true;
    }
    EXPECT_EQ(refused, !c.refuse.empty()) << c.name;
    EXPECT_EQ(take_calls(), c.calls) << c.name;
    // Of the operations that succeed, only listing the samples makes no lab; both imports and the
    // sample load make exactly one. A refused case must make none.
    const std::size_t made = c.refuse.empty() && std::string(c.name) != "sample list" ? 1 : 0;
    EXPECT_EQ(s().all<oc::models::Lab>().size(), labs + made) << c.name;
    // This tells something for the refused legacy import: the rights check has to come before the
    // converter is built. The other refused operations do not use the converter, so the count
    // stays put for them anyway.
    if (refused) { EXPECT_EQ(script_.built, built) << c.name << ": converted before the rights check"; }
  }
  roles_.refuse.clear();
}

// Imports the same document three times, as administrator and as two ordinary users. The cases
// depend on their order: the first lab keeps the MAC address 0a:1b:2c:00:00:01, and that is why
// the later two get the warning about it.
TEST_F(FrontdeskImport, ImportSetsOwnerAndTitleAndWarns) {
  const std::string mac_warning =
      "Interface eth0 of node server-1: MAC address 0a:1b:2c:00:00:01 is held by another interface; "
      "the interface gets a fresh address";
  const std::string pin_warning =
      "Node server-1: the pin to compute host 00000000-0000-4000-8000-00000000c0de is dropped: pinning a node "
      "needs an administrator";
  // In order: the first import takes the address, later ones clash with it.
  const struct {
    const char* name;
    std::string user;
    // No title and an empty title differ: std::nullopt keeps the title of the document, while ""
    // replaces it with an empty one.
    std::optional<std::string> title;
    std::string want_title;
    std::optional<std::string> want_pin;
    // Compared in order, with the warning about the pin ahead of the one about the MAC address.
    std::vector<std::string> warnings;
  } cases[] = {
      {"administrator, no title", p_.admin->id(), std::nullopt, "from the file",
       "00000000-0000-4000-8000-00000000c0de", {}},
      {"user, title", p_.other->id(), "given", "given", std::nullopt, {pin_warning, mac_warning}},
      {"user, empty title", p_.owner->id(), "", "", std::nullopt, {pin_warning, mac_warning}},
  };
  for (const auto& c : cases) {
    const Dict reply = run(fd_->import_topology(s(), c.user, two_servers(), c.title));
    ASSERT_EQ(reply.size(), 2u) << c.name;
    EXPECT_EQ(reply.begin().key(), "id") << c.name;
    // An import without warnings must still reply an empty list, since an empty vector turns into
    // an empty array and not into null.
    EXPECT_EQ(reply["warnings"], Dict(c.warnings)) << c.name;
    auto lab = lab_of(reply);
    ASSERT_TRUE(lab) << c.name;
    // The import must leave no unsaved changes behind in the session it was given.
    EXPECT_FALSE(s().has_changes()) << c.name;
    EXPECT_EQ(lab->title(), c.want_title) << c.name;
    EXPECT_EQ(lab->description(), "d") << c.name;
    // The owner is the acting user, whatever the document names.
    ASSERT_NE(lab->owner(), nullptr) << c.name;
    EXPECT_EQ(lab->owner()->id(), c.user) << c.name;
    // The administrator's pin is kept. For the two users it is dropped with a warning, and the
    // import goes on.
    EXPECT_EQ(lab->nodes().at(0)->pinned_compute_id(), c.want_pin) << c.name;
    EXPECT_EQ(lab->links().size(), 1u) << c.name;
  }
  // A document without a "lab" mapping fails before anything is made.
  const std::size_t labs = s().all<oc::models::Lab>().size();
  // A title is passed as well, which shows that a given title does not make up for the missing
  // section.
  Dict no_lab = two_servers();
  no_lab.erase("lab");
  EXPECT_THROW(run(fd_->import_topology(s(), p_.other->id(), no_lab, "t")), oc::common::KeyError);
  EXPECT_EQ(s().all<oc::models::Lab>().size(), labs);
}

// Checks the text builder alone, without an import: the layout of the two sections and the cut at
// the character limit.
TEST_F(FrontdeskImport, LegacyNotesText) {
  const std::string head = "## Notes from legacy topology import\n";
  // Opens with two line breaks. With no notes they follow the line break that ends the first
  // heading, which is why the case with one warning only has two blank lines between the headings.
  const std::string warn_head = "\n\n## Warnings from legacy topology import\n";
  // The length of a single note that fills the text exactly to the limit: the limit less the
  // heading and the two characters of the "- " before the note. The heading is plain ASCII, so its
  // size in bytes is also its number of characters.
  const std::size_t room = frontdesk::Frontdesk::kMaxLegacyNotesCharacters - head.size() - 2;  // "- "
  const std::string e_acute = "\xc3\xa9";  // one character, two bytes
  // The cases near the limit are measured from `room`. A note of room - 5 characters leaves five
  // for the warnings heading: two line breaks, "##" and a space. A note of room - 1 letters and
  // two accented ones is one character too long, so one accented letter stays, whole, although the
  // text then has one byte more than the limit.
  const struct {
    const char* name;
    std::vector<std::string> notes, warnings;
    std::string want;
  } cases[] = {
      {"nothing", {}, {}, head},
      {"two notes, one warning", {"first", "second"}, {"careful"}, head + "- first\n- second" + warn_head + "- careful"},
      {"one warning only", {}, {"careful"}, head + warn_head + "- careful"},
      {"exactly the limit", {std::string(room, 'a')}, {}, head + "- " + std::string(room, 'a')},
      {"one over the limit", {std::string(room + 1, 'a')}, {}, head + "- " + std::string(room, 'a')},
      {"cut inside the warnings heading", {std::string(room - 5, 'a')}, {"w"},
       head + "- " + std::string(room - 5, 'a') + warn_head.substr(0, 5)},
      // Characters, not bytes: two-byte characters up to the limit stay whole.
      {"multi-byte at the cut", {std::string(room - 1, 'a') + e_acute + e_acute}, {},
       head + "- " + std::string(room - 1, 'a') + e_acute},
      {"multi-byte filling the limit", {std::string(room - 1, 'a') + e_acute}, {},
       head + "- " + std::string(room - 1, 'a') + e_acute},
  };
  for (const auto& c : cases)
    EXPECT_EQ(frontdesk::Frontdesk::legacy_notes_text(c.notes, c.warnings), c.want) << c.name;
}

// Follows one legacy import from the text to the stored lab, then repeats it without a scripted
// converter.
TEST_F(FrontdeskImport, LegacyImportReplacesTheLabSectionAndRepliesEveryWarning) {
  script_.topology = two_servers();
  // The pin and the MAC address are taken out so that the import has no reason to add warnings of
  // its own; the reply can then be compared with the scripted list alone.
  script_.topology["nodes"][0].erase("pinned_compute_id");
  script_.topology["nodes"][0]["interfaces"][0].erase("mac_address");
  // In this form of a link "n1" and "n2" are keys for the two ends, while "n0" and "n1" are node
  // ids. So "n1" appears once as a key and once as the id of the second server.
  script_.topology["links"][0] = Dict{{"id", "l0"}, {"n1", "n0"}, {"n2", "n1"}, {"i1", "i0"}, {"i2", "i0"}};
  script_.notes = {"converted two nodes"};
  // Enough warnings that the notes text is cut inside them: the reply still lists all.
  for (int i = 0; i < 2000; ++i) script_.warnings.push_back("warning number " + std::to_string(i));
  const Dict reply = run(fd_->import_legacy_topology(s(), p_.other->id(), "legacy text", "Old lab"));
  EXPECT_EQ(script_.last_text, "legacy text");
  EXPECT_EQ(reply["warnings"], Dict(script_.warnings));
  auto lab = lab_of(reply);
  ASSERT_TRUE(lab);
  EXPECT_EQ(lab->title(), "Old lab");
  // The title, description, notes and owner that two_servers() carries in its "lab" section are
  // all gone: the title is the one passed in, and the description is built from it.
  EXPECT_EQ(lab->description(), "Imported from Old lab");
  EXPECT_EQ(lab->notes(), frontdesk::Frontdesk::legacy_notes_text(script_.notes, script_.warnings));
  // Proves that the text was cut. The bound is 19 * 2000 = 38000 characters, while the uncut text,
  // with its "- " marks and line breaks, would come to about 43000.
  EXPECT_LT(lab->notes()->size(), std::string("warning number 1999").size() * 2000);
  EXPECT_EQ(lab->owner()->id(), p_.other->id());
  EXPECT_EQ(lab->nodes().size(), 2u);

  // The converter there is refuses every text: 501, and nothing is made.
  fd_->legacy_converter = nullptr;
  // Counted after the successful import above, so that lab is part of the number to be kept.
  const std::size_t labs = s().all<oc::models::Lab>().size();
  EXPECT_THROW(run(fd_->import_legacy_topology(s(), p_.other->id(), "legacy text", "t")),
               oc::common::NotImplementedError);
  EXPECT_EQ(s().all<oc::models::Lab>().size(), labs);
}

// The list must equal the catalogue's own, with nothing added or filtered for the user.
TEST_F(FrontdeskImport, SamplesPassTheCatalogueAndLoadIntoAnIdOfTheUser) {
  EXPECT_EQ(run(fd_->get_sample_lab_list(s(), p_.other->id())), oc::sample::get_sample_lab_list());
  // Loading a sample returns the bare id of the new lab, unlike the imports, which reply an id
  // together with warnings.
  const std::string id = run(fd_->load_sample_lab(s(), "switched_servers", p_.other->id()));
  auto lab = s().get<oc::models::Lab>(id);
  ASSERT_TRUE(lab);
  EXPECT_EQ(lab->owner()->id(), p_.other->id());
  EXPECT_EQ(lab->title(), "Switched servers");
  // The user holds both rights needed, so the unknown name itself is what fails here.
  EXPECT_THROW(run(fd_->load_sample_lab(s(), "no-such-sample", p_.other->id())), oc::sample::SampleLabNotFound);
}

}  // namespace
