/*
 * Pins down the texts and the class tree of the controller's errors. One table throws each error
 * and catches it through the common base, comparing name, str(), what() and repr(); a second
 * compares the messages built by the named factories without throwing. The remaining tests check
 * which base classes catch which errors, the typed accessors, and that the list of class names has
 * no repeats. Since these texts are compared literally, a change of wording must be made here as
 * well.
 */
#include "orvek_core/common/exceptions.h"

#include <gtest/gtest.h>

#include <functional>

namespace orvek_core::common {
namespace {

// One row of the table: how to raise the error and the three texts expected from it.
struct Case {
  // A callable, so that the error is really thrown and then caught by its base, as a caller would
  // meet it.
  std::function<void()> raise;
  std::string name;
  std::string str;
  std::string repr;
};

// Each error raised as the controller raises it: class name, str() and repr() as the log lines and
// the API replies show them.
TEST(Exceptions, NamesTextsAndReprs) {
  // The texts follow Python's rules for exception arguments. No argument gives an empty str(), a
  // single one gives its own text, and several give a tuple such as ('Core', 'core'). KeyError
  // differs by quoting its single argument. LabNotFound(std::nullopt) has one argument, None,
  // whereas LinkNotFound() has none. A repr switches to double quotes when the text contains
  // single ones, as for "Tag 'Blue' not found on node n1". The OUI mismatch adds a fourth
  // argument, the address cut to the length of the OUI: 00:11:22.
  const std::vector<Case> cases = {
      {[] { throw LabNotFound("lab-1"); }, "LabNotFound", "lab-1", "LabNotFound('lab-1')"},
      {[] { throw LabNotFound(std::nullopt); }, "LabNotFound", "None", "LabNotFound(None)"},
      {[] { throw LinkNotFound(); }, "LinkNotFound", "", "LinkNotFound()"},
      {[] { throw ComputeNotFound(); }, "ComputeNotFound", "", "ComputeNotFound()"},
      {[] { throw ComputeNotSynced(std::string("c-9")); }, "ComputeNotSynced", "c-9",
       "ComputeNotSynced('c-9')"},
      {[] { throw TagDuplicate("Core", "core"); }, "TagDuplicate", "('Core', 'core')",
       "TagDuplicate('Core', 'core')"},
      {[] { throw MACInvalid::oui_mismatch("00:11:22:33:44:55", "52:54:00"); }, "MACInvalid",
       "('00:11:22:33:44:55', 'OUI does not match', '52:54:00', '00:11:22')",
       "MACInvalid('00:11:22:33:44:55', 'OUI does not match', '52:54:00', '00:11:22')"},
      {[] { throw NoComputeAvailable(); }, "NoComputeAvailable", "", "NoComputeAvailable()"},
      {[] { throw NoComputeAvailableFatal::no_hosts(); }, "NoComputeAvailableFatal",
       "No compute hosts available.", "NoComputeAvailableFatal('No compute hosts available.')"},
      {[] { throw LLDConnectionError("refused"); }, "LLDConnectionError", "refused",
       "LLDConnectionError('refused')"},
      {[] { throw KeyError("opt_in"); }, "KeyError", "'opt_in'", "KeyError('opt_in')"},
      {[] { throw NotImplementedError(); }, "NotImplementedError", "", "NotImplementedError()"},
      {[] { throw TagNotFound::on_node("Blue", "n1"); }, "TagNotFound",
       "Tag 'Blue' not found on node n1", "TagNotFound(\"Tag 'Blue' not found on node n1\")"},
      {[] { throw invalid_enum_value(PyArg::string("BOGUS"), "ComputeState"); }, "ValueError",
       "'BOGUS' is not a valid ComputeState", "ValueError(\"'BOGUS' is not a valid ComputeState\")"},
      {[] { throw InvalidUserRole("refused"); }, "InvalidUserRole", "refused",
       "InvalidUserRole('refused')"},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
      // Reached when the row's callable returns normally; without it such a row would pass
      // unnoticed.
      ADD_FAILURE() << c.name << " not raised";
    } catch (const Error& e) {
      // The catch is by base reference, so the name must come from the object's actual class.
      EXPECT_EQ(e.name(), c.name);
      EXPECT_EQ(e.str(), c.str) << c.name;
      // what() must carry the same text as str(), so code that knows just std::exception logs the
      // same message.
      EXPECT_STREQ(e.what(), c.str.c_str()) << c.name;
      EXPECT_EQ(e.repr(), c.repr) << c.name;
    }
  }
}

// The fixed texts that the controller builds for its refusals.
TEST(Exceptions, FactoryMessages) {
  struct M {
    std::string got;
    std::string want;
  };
  // Lists are joined with a comma and a space, so {"ram", "cpus"} reads "ram, cpus". The disk size
  // in the last row is 2 * 1024^3 + 1 = 2147483649, one byte more than 2 GB.
  const std::vector<M> cases = {
      {InvalidCompute::unregistered().str(),
       "Cannot register unregistered compute host - removal required"},
      {InvalidCompute::hostname_taken("h1", "id-2").str(),
       "Compute host h1 already registered with different ID id-2"},
      {InvalidCompute::state_change_refused("c1", "READY", "busy").str(),
       "Unable to change state of c1 to READY: busy"},
      {InvalidCompute::removal_refused("c1", "READY").str(),
       "Unable to remove compute host c1 in state READY - unregister it first"},
      {InvalidExternalConnectorConfig::device_not_found("k", "br0").str(),
       "External connector key k is mapped to device br0 which was not found during last "
       "connector sync"},
      {NodeNotRunning::link_end("l1", "n1").str(), "Link l1 node n1 is not running"},
      {LinkStartStopStateError::node_not_running("l1", "i1", "n1", "router").str(),
       "Link l1 interface i1 on node n1(router) is not running"},
      {CannotWipeNode::not_wipeable("R1", "STARTED").str(),
       "Node R1 is not wipeable, but in state STARTED"},
      {CannotRemoveNode::not_wiped("n1", "STOPPED").str(),
       "Node n1 is not wiped, but in state STOPPED"},
      {CannotWipeLab::pending("lab", "STOPPED").str(),
       "Lab lab is pending state transition to STOPPED"},
      {CannotModifyNode::locked_in_state("n1", {"ram", "cpus"}, "STARTED").str(),
       "Cannot modify node n1 attributes ram, cpus in state STARTED"},
      {PhysicalConfigurationLocked::for_node("n1", "lab1").str(), "n1 lab1"},
      {InvalidSerialDeviceNumber::for_line("lab", "n1", 2).str(), "lab/n1 port 2"},
      {CannotGetL3Addresses::not_running("n1").str(),
       "Can't get L3 addresses as node n1 is not running"},
      {UUIDAlreadyExists::in_use("u-1").str(),
       "Machine UUID u-1 is already in use on another node"},
      {ImageDefinitionInvalid::unsupported_format("a.img", "vdi", {"qcow2", "raw"}).str(),
       "Disk image 'a.img' format 'vdi' is not supported, or not an actual image file. Supported "
       "formats are: qcow2, raw"},
      {InvalidNodeProperties::disk_too_large("img", "d.qcow2", 2147483649, 2).str(),
       "Disk image img/d.qcow2 virtual size is 2147483649 bytes, which is more than the "
       "boot_disk_size 2 GB set on the node, its image definition or node definition"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Families let callers catch a group; the driver's connection failure is a driver failure.
TEST(Exceptions, FamiliesAndTypedArguments) {
  // EXPECT_THROW accepts derived classes, so naming the base here proves the inheritance that
  // group handlers rely on.
  EXPECT_THROW(throw NodeNotFound("n"), NotFoundError);
  EXPECT_THROW(throw ComputeNotFound("c"), NotFoundError);
  EXPECT_THROW(throw CannotWipeLab("x"), StateError);
  EXPECT_THROW(throw MACInvalid("a", "b", "c", "d"), IdentifierError);
  EXPECT_THROW(throw InvalidUserRole(), PermissionDenied);
  EXPECT_THROW(throw LLDConnectionError("x"), LLDError);
  EXPECT_THROW(throw ComputeNotReady("c"), ComputeError);

  EXPECT_EQ(LabNotFound("lab-1").lab_id(), "lab-1");
  // An explicit missing id reads back as nullopt, just like an id that was never passed in the
  // next check.
  EXPECT_EQ(LabNotFound(std::nullopt).lab_id(), std::nullopt);
  EXPECT_EQ(ComputeNotFound().compute_id(), std::nullopt);
  TagDuplicate td("a_b", "A_B");
  // Argument order matters: the first tag is the earlier one, the second the later one.
  EXPECT_EQ(td.earlier(), "a_b");
  EXPECT_EQ(td.later(), "A_B");
  auto mi = MACInvalid::oui_mismatch("aa:bb", "52:54:00");
  EXPECT_EQ(mi.mac_prefix(), "aa:bb");  // shorter than the prefix: the whole address
  // Address, reason, expected OUI and actual prefix.
  ASSERT_EQ(mi.args().size(), 4u);
}

TEST(Exceptions, ClassNameListHasNoDuplicates) {
  auto names = error_class_names();
  // Sorting puts equal names side by side, which adjacent_find needs to detect a repeat.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

}  // namespace
}  // namespace orvek_core::common
