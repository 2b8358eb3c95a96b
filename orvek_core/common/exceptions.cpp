/*
 * Builds the texts of the controller's error classes. The Error constructor stores the arguments
 * and fixes str_ once, by their number, while repr and message work from the stored arguments at
 * each call. The named factories put their variable parts into a fixed sentence, mostly with cat,
 * and hand it to their class's constructor as one string; MACInvalid::oui_mismatch passes four
 * strings instead. Two functions stand apart: invalid_enum_value words a rejected value, and
 * error_class_names returns a table of class names.
 */
#include "orvek_core/common/exceptions.h"

namespace orvek_core::common {

namespace {
// Takes views, so literals are not copied into temporary strings. The std::to_string results that
// some callers pass live until the end of the full expression, by which time their text is already
// in out.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}
// The separator goes before each item but the first, so a single item comes out unchanged and an
// empty list gives an empty string. Items label and ram with the separator ", " give "label, ram".
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(sep);
    out.append(items[i]);
  }
  return out;
}
}  // namespace

// The text has three forms: empty for no arguments, the argument's own text for one (its repr when
// str_is_repr is set), and a parenthesised list of reprs for several. str_is_repr has no effect
// unless there is exactly one argument. The body has to read args_, because the parameter args has
// been moved from by then.
Error::Error(std::vector<PyArg> args, bool str_is_repr) : args_(std::move(args)) {
  if (args_.empty()) {
    str_.clear();
  } else if (args_.size() == 1) {
    str_ = str_is_repr ? args_[0].repr() : args_[0].str();
  } else {
    // Two arguments whose reprs are 1 and 2 give "(1, 2)".
    str_ = "(";
    for (std::size_t i = 0; i < args_.size(); ++i) {
      if (i) str_ += ", ";
      str_ += args_[i].repr();
    }
    str_ += ")";
  }
}

// Unlike str_, this puts even a single argument in parentheses and shows it by its repr: the name
// KeyError and one argument with the repr 7 give "KeyError(7)". Without arguments the name is
// followed by "()".
std::string Error::repr() const {
  std::string out(name());
  out += '(';
  for (std::size_t i = 0; i < args_.size(); ++i) {
    if (i) out += ", ";
    out += args_[i].repr();
  }
  out += ')';
  return out;
}

// Uses the first argument's plain text whatever str_is_repr was, and ignores further arguments, so
// the result can differ from str_. The empty case is tested first because args_[0] would be out of
// range.
std::string Error::message() const { return args_.empty() ? std::string() : args_[0].str(); }

// The tag is quoted and the node id is not: core and n1 give "Tag 'core' not found on node n1".
TagNotFound TagNotFound::on_node(std::string_view tag, std::string_view node_id) {
  return TagNotFound(cat({"Tag '", tag, "' not found on node ", node_id}));
}

// The image definition comes first and the node definition second. Both are string views, so
// swapped arguments would compile and give a false message.
ImageDefinitionNotFound ImageDefinitionNotFound::not_in_node_definition(
    std::string_view image_definition, std::string_view node_definition) {
  return ImageDefinitionNotFound(cat({"Image definition ", image_definition,
                                      " does not belong to node definition ", node_definition}));
}

// Here state is the one the node is in now; in pending below it is the one the node is heading
// for. The same split holds for the other pairs of this kind further down.
CannotWipeNode CannotWipeNode::not_wipeable(std::string_view label, std::string_view state) {
  return CannotWipeNode(cat({"Node ", label, " is not wipeable, but in state ", state}));
}
CannotWipeNode CannotWipeNode::pending(std::string_view label, std::string_view state) {
  return CannotWipeNode(cat({"Node ", label, " is pending state transition to ", state}));
}

// Identifies the node by its id, where the CannotWipeNode factories take a label.
CannotRemoveNode CannotRemoveNode::not_wiped(std::string_view node_id, std::string_view state) {
  return CannotRemoveNode(cat({"Node ", node_id, " is not wiped, but in state ", state}));
}
CannotRemoveNode CannotRemoveNode::pending(std::string_view node_id, std::string_view state) {
  return CannotRemoveNode(cat({"Node ", node_id, " is pending state transition to ", state}));
}

// The text asks for a stopped lab, while CannotRemoveLab::not_wiped asks for a wiped one.
CannotWipeLab CannotWipeLab::not_stopped(std::string_view lab_id, std::string_view state) {
  return CannotWipeLab(cat({"Lab ", lab_id, " is not stopped, but in state ", state}));
}
CannotWipeLab CannotWipeLab::pending(std::string_view lab_id, std::string_view state) {
  return CannotWipeLab(cat({"Lab ", lab_id, " is pending state transition to ", state}));
}

CannotRemoveLab CannotRemoveLab::not_wiped(std::string_view lab_id, std::string_view state) {
  return CannotRemoveLab(cat({"Lab ", lab_id, " is not wiped, but in state ", state}));
}
CannotRemoveLab CannotRemoveLab::pending(std::string_view lab_id, std::string_view state) {
  return CannotRemoveLab(cat({"Lab ", lab_id, " is pending state transition to ", state}));
}

// Only the node id varies; the attribute name node_definition is part of the fixed text.
CannotModifyNode CannotModifyNode::node_definition_change(std::string_view node_id) {
  return CannotModifyNode(cat({"Cannot modify node ", node_id,
                               " attribute node_definition as this operation is not implemented"}));
}
// The keys appear in the order given: n1 with ram and cpus in state STARTED gives "Cannot modify
// node n1 attributes ram, cpus in state STARTED". An empty list still yields a message, with
// nothing between "attributes" and "in state".
CannotModifyNode CannotModifyNode::locked_in_state(std::string_view node_id,
                                                   const std::vector<std::string>& keys,
                                                   std::string_view state) {
  return CannotModifyNode(
      cat({"Cannot modify node ", node_id, " attributes ", join(keys, ", "), " in state ", state}));
}
// Has no node id in its text, unlike the other factories of this class; the node definition alone
// identifies the case.
CannotModifyNode CannotModifyNode::virtual_parameters(std::string_view node_definition) {
  return CannotModifyNode(cat({"Cannot set node attribute parameters to ", node_definition}));
}
// Differs from locked_in_state in the cause: the node definition forbids the change, so the text
// names that definition and no state.
CannotModifyNode CannotModifyNode::prohibited_by_definition(std::string_view node_id,
                                                            const std::vector<std::string>& keys,
                                                            std::string_view node_definition) {
  return CannotModifyNode(cat({"Cannot modify node ", node_id, " attributes ", join(keys, ", "),
                               " as it is prohibited by its node definition ", node_definition}));
}

CannotModifyInterface CannotModifyInterface::custom_mac_refused(std::string_view node_definition) {
  return CannotModifyInterface(
      cat({"Cannot set MAC address for interface of an ", node_definition, " node."}));
}

// The text is just the two ids with a space between, such as "n1 lab1", so the meaning has to come
// from the exception's type.
PhysicalConfigurationLocked PhysicalConfigurationLocked::for_node(std::string_view node_id,
                                                                  std::string_view lab_id) {
  return PhysicalConfigurationLocked(cat({node_id, " ", lab_id}));
}
// For the same ids this builds the same text as PhysicalConfigurationLocked, so the text can't
// tell the two locks apart.
StartupConfigurationLocked StartupConfigurationLocked::for_node(std::string_view node_id,
                                                                std::string_view lab_id) {
  return StartupConfigurationLocked(cat({node_id, " ", lab_id}));
}

// The link id comes first here, whereas the two interface factories below start with the node id.
NodeNotRunning NodeNotRunning::link_end(std::string_view link_id, std::string_view node_id) {
  return NodeNotRunning(cat({"Link ", link_id, " node ", node_id, " is not running"}));
}
// The ids are written as a path with the node in front: n1 and i2 give "n1/i2".
NodeNotRunning NodeNotRunning::interface_start(std::string_view node_id,
                                               std::string_view interface_id) {
  return NodeNotRunning(
      cat({"Not starting interface, node not running ", node_id, "/", interface_id}));
}
// Uses the same path form as interface_start; only the opening words tell a refused stop from a
// refused start.
NodeNotRunning NodeNotRunning::interface_stop(std::string_view node_id,
                                              std::string_view interface_id) {
  return NodeNotRunning(
      cat({"Not stopping interface, node not running ", node_id, "/", interface_id}));
}

// Names the link but not the host, since the caller passes no host id.
LinkStartStopStateError LinkStartStopStateError::unavailable_host(std::string_view link_id) {
  return LinkStartStopStateError(cat({"Link ", link_id, " has an unavailable compute host"}));
}
// Concerns a transition of the link itself. A node in transition at one end is reported by
// node_pending, which gives no target state.
LinkStartStopStateError LinkStartStopStateError::pending(std::string_view link_id,
                                                         std::string_view state) {
  return LinkStartStopStateError(
      cat({"Link ", link_id, " is pending state transition to ", state}));
}
// The definition follows the node id in parentheses without a space: n1 and router give
// "n1(router)". The order of the four views is link, interface, node, definition.
LinkStartStopStateError LinkStartStopStateError::node_not_running(
    std::string_view link_id, std::string_view interface_id, std::string_view node_id,
    std::string_view node_definition) {
  return LinkStartStopStateError(cat({"Link ", link_id, " interface ", interface_id, " on node ",
                                      node_id, "(", node_definition, ") is not running"}));
}
LinkStartStopStateError LinkStartStopStateError::node_pending(std::string_view link_id,
                                                              std::string_view interface_id,
                                                              std::string_view node_id) {
  return LinkStartStopStateError(cat({"Link ", link_id, " interface ", interface_id, " on node ",
                                      node_id, " is pending transition"}));
}
// configuration is printed as the bridge's name: bridge0 gives "connects bridge bridge0 to
// itself".
LinkStartStopStateError LinkStartStopStateError::bridge_to_itself(std::string_view link_id,
                                                                  std::string_view configuration) {
  return LinkStartStopStateError(
      cat({"Link ", link_id, " connects bridge ", configuration, " to itself"}));
}

CannotGetL3Addresses CannotGetL3Addresses::not_running(std::string_view node_id) {
  return CannotGetL3Addresses(cat({"Can't get L3 addresses as node ", node_id, " is not running"}));
}
// The node and the state stand at the end with a slash between them: n1 and STOPPED give "pending
// n1 / STOPPED".
CannotGetL3Addresses CannotGetL3Addresses::pending(std::string_view node_id,
                                                   std::string_view state) {
  return CannotGetL3Addresses(
      cat({"Can't get L3 addresses as state transition is pending ", node_id, " / ", state}));
}

// line is signed and printed as given, so a negative number stays visible: lab1, n1 and -1 give
// "lab1/n1 port -1".
InvalidSerialDeviceNumber InvalidSerialDeviceNumber::for_line(std::string_view lab_id,
                                                              std::string_view node_id,
                                                              std::int64_t line) {
  return InvalidSerialDeviceNumber(cat({lab_id, "/", node_id, " port ", std::to_string(line)}));
}

LinkCreationError LinkCreationError::non_physical(std::string_view interface_id,
                                                  std::string_view lab_id) {
  return LinkCreationError(
      cat({"Cannot connect non-physical interface ", interface_id, " in ", lab_id}));
}
// One node id is enough because both interfaces belong to that node; the interfaces are named in
// the order passed.
LinkCreationError LinkCreationError::same_node(std::string_view interface_a,
                                               std::string_view interface_b,
                                               std::string_view node_id,
                                               std::string_view lab_id) {
  return LinkCreationError(cat({"Cannot connect interfaces ", interface_a, " and ", interface_b,
                                " of the same node ", node_id, " in ", lab_id}));
}

// Names a single interface, so when both ends are already connected the caller decides which one
// is reported.
InterfaceConnectedError InterfaceConnectedError::connected(std::string_view interface_id,
                                                           std::string_view lab_id) {
  return InterfaceConnectedError(
      cat({"Cannot connect connected interface ", interface_id, " in ", lab_id}));
}

// Nothing varies here, so the literal goes to the constructor without cat.
InvalidAnnotationParameter InvalidAnnotationParameter::type_change() {
  return InvalidAnnotationParameter("Annotation type can not be changed");
}

// The two sizes have different units: virtual_size is in bytes and gb in gigabytes. Both are
// printed unconverted and not compared here, so the caller must bring them to one unit for its
// check. 20000000000 and 16 appear as "20000000000 bytes" and "16 GB".
InvalidNodeProperties InvalidNodeProperties::disk_too_large(std::string_view image_definition,
                                                            std::string_view disk_image_filename,
                                                            std::int64_t virtual_size,
                                                            std::int64_t gb) {
  return InvalidNodeProperties(
      cat({"Disk image ", image_definition, "/", disk_image_filename, " virtual size is ",
           std::to_string(virtual_size), " bytes, which is more than the boot_disk_size ",
           std::to_string(gb), " GB set on the node, its image definition or node definition"}));
}

ImageDefinitionInvalid ImageDefinitionInvalid::unsupported_format(
    std::string_view file, std::string_view format, const std::vector<std::string>& supported) {
  // The adjacent literals below join into one part, and the space that ends the first keeps the
  // two sentences apart.
  return ImageDefinitionInvalid(cat({"Disk image '", file, "' format '", format,
                                     "' is not supported, or not an actual image file. "
                                     "Supported formats are: ",
                                     join(supported, ", ")}));
}
// No node is mentioned: the limit comes from the image definition or its node definition, whereas
// the text of disk_too_large also allows for a limit set on the node. The units are the same as
// there.
ImageDefinitionInvalid ImageDefinitionInvalid::too_large(std::string_view file,
                                                         std::int64_t virtual_size,
                                                         std::int64_t gb) {
  return ImageDefinitionInvalid(
      cat({"Disk image '", file, "' virtual size is ", std::to_string(virtual_size),
           " bytes, which is more than the boot_disk_size ", std::to_string(gb),
           " GB set on this image definition or the linked node definition"}));
}

// The text says only that the definition can not be modified; that it is a virtual one shows in
// the factory's name alone.
NodeDefinitionInvalid NodeDefinitionInvalid::virtual_definition(std::string_view definition_id) {
  return NodeDefinitionInvalid(cat({"Node definition ", definition_id, " can not be modified"}));
}

// For a key that has no mapping at all. device_not_found below is for a key that is mapped, but to
// a device the last sync did not find.
InvalidExternalConnectorConfig InvalidExternalConnectorConfig::unmapped_key(std::string_view key) {
  return InvalidExternalConnectorConfig(cat({"Unmapped external connector key ", key}));
}
InvalidExternalConnectorConfig InvalidExternalConnectorConfig::device_not_found(
    std::string_view key, std::string_view device) {
  return InvalidExternalConnectorConfig(cat({"External connector key ", key,
                                             " is mapped to device ", device,
                                             " which was not found during last connector sync"}));
}

// Despite the class name, this case is not a duplicate key: the mapping can not be changed while
// nodes are running.
ExternalConnectorExists ExternalConnectorExists::running_nodes(std::string_view key) {
  return ExternalConnectorExists(
      cat({"Cannot change external connector mapping ", key, " with running nodes"}));
}

// The text also gives the way out, which is to remove the host first.
InvalidCompute InvalidCompute::unregistered() {
  return InvalidCompute("Cannot register unregistered compute host - removal required");
}
InvalidCompute InvalidCompute::connector_status_change() {
  return InvalidCompute("Cannot change host connector status");
}
InvalidCompute InvalidCompute::simulator_status_change() {
  return InvalidCompute("Only controller may change simulator status");
}
InvalidCompute InvalidCompute::controller_already_registered() {
  return InvalidCompute("Controller is already registered");
}
// The conflict is one hostname under two ids, of which the text shows only the one passed in.
InvalidCompute InvalidCompute::hostname_taken(std::string_view hostname, std::string_view id) {
  return InvalidCompute(
      cat({"Compute host ", hostname, " already registered with different ID ", id}));
}
// state is the wanted state, not the present one, and reason is added unchanged after the colon:
// h1, READY and busy give "Unable to change state of h1 to READY: busy".
InvalidCompute InvalidCompute::state_change_refused(std::string_view id, std::string_view state,
                                                    std::string_view reason) {
  return InvalidCompute(cat({"Unable to change state of ", id, " to ", state, ": ", reason}));
}
// Here state is the present state, the opposite of state_change_refused.
InvalidCompute InvalidCompute::removal_refused(std::string_view id, std::string_view state) {
  return InvalidCompute(
      cat({"Unable to remove compute host ", id, " in state ", state, " - unregister it first"}));
}

NoComputeAvailableFatal NoComputeAvailableFatal::no_hosts() {
  return NoComputeAvailableFatal("No compute hosts available.");
}

UniqueIdException UniqueIdException::duplicate_mac(std::string_view mac) {
  return UniqueIdException(cat({"Duplicate MAC address ", mac}));
}
// This text says only that the search found nothing, while no_free_mac states that no address is
// left.
UniqueIdException UniqueIdException::no_free_random_mac() {
  return UniqueIdException("Can't find a free MAC address!");
}
UniqueIdException UniqueIdException::no_free_mac() {
  return UniqueIdException("There are no free MAC addresses");
}
// Forms a pair with jev_app_id_not_allocated: allocating needs a free ID and releasing needs an
// allocated one.
UniqueIdException UniqueIdException::jev_app_id_not_free() {
  return UniqueIdException("trying to allocate non-free JEV app ID");
}
UniqueIdException UniqueIdException::jev_app_id_not_allocated() {
  return UniqueIdException("trying to release non-allocated JEV app ID");
}
UniqueIdException UniqueIdException::illegal_jev_mac() {
  return UniqueIdException("trying to create illegal JEV MAC address");
}

UUIDAlreadyExists UUIDAlreadyExists::in_use(std::string_view uuid) {
  return UUIDAlreadyExists(cat({"Machine UUID ", uuid, " is already in use on another node"}));
}

// Passes the whole address, the reason, the expected prefix and the start of the address cut to
// the prefix's length, so that the last two can be compared. For 52:54:00:aa:bb:cc and the prefix
// 00:11:22 the last one is 52:54:00. An address shorter than the prefix is passed whole, because
// substr stops at its end. Nothing here changes the case, so the caller has to lower it first.
MACInvalid MACInvalid::oui_mismatch(std::string_view mac_lower, std::string_view oui_prefix) {
  return MACInvalid(std::string(mac_lower), "OUI does not match", std::string(oui_prefix),
                    std::string(mac_lower.substr(0, oui_prefix.size())));
}

// enum_name is the name of the enumeration, not of a member: a value with the repr 7 and the name
// LldEventTypes give "7 is not a valid LldEventTypes".
ValueError invalid_enum_value(const PyArg& value, std::string_view enum_name) {
  return ValueError(cat({value.repr(), " is not a valid ", enum_name}));
}

// The table is built at the first call and shared by later ones, so the returned reference stays
// valid until static objects are destroyed. Its views point to string literals, which last as long
// as the program. Nothing ties the entries to the classes, so adding or renaming a class means
// editing this list by hand. The group headings are for the reader only; the vector itself is
// flat.
const std::vector<std::string_view>& error_class_names() {
  static const std::vector<std::string_view> kNames = {
      // not found
      "LabNotFound", "NodeNotFound", "InterfaceNotFound", "LinkNotFound", "AnnotationNotFound",
      "SmartAnnotationNotFound", "ComputeNotFound", "ExternalConnectorNotFound",
      "NodeDefinitionNotFound", "ReferencePlatformImageNotFound", "TagNotFound",
      "ImageDefinitionNotFound",
      // state
      "CannotWipeNode", "CannotRemoveNode", "CannotWipeLab", "CannotRemoveLab", "CannotModifyNode",
      "CannotModifyInterface", "CannotDeleteNonLastInterface", "PhysicalConfigurationLocked",
      "StartupConfigurationLocked", "NodeNotRunning", "LinkNotRunning",
      "LinkCaptureAlreadyRunning", "LinkStartStopStateError", "CannotGetL3Addresses",
      "ConfigExtractionNotPossible",
      // validation
      "NodeLabelInUse", "LabInterfaceIsLoopback", "ConfigExtractionNotSupported",
      "NodeDefinitionInUse", "ImageDefinitionInUse", "TagDuplicate", "InvalidSerialDeviceNumber",
      "LinkCreationError", "InterfaceConnectedError", "InvalidAnnotationParameter",
      "InvalidInterfaceParameter", "DefineNodeException", "InvalidNodeProperties",
      "ImageDefinitionInvalid", "NodeDefinitionInvalid", "InvalidExternalConnectorConfig",
      "ExternalConnectorExists",
      // permissions
      "InvalidUserRole", "ResourcePoolDenied",
      // compute hosts
      "ComputeNotSynced", "ComputeNotReady", "InvalidCompute", "NoComputeAvailable",
      "NoComputeAvailableFatal",
      // identifiers
      "UniqueIdException", "UUIDAlreadyExists", "MACInvalid",
      // driver
      "LLDError", "LLDConnectionError",
      // generic
      "KeyError", "ValueError", "IndexError", "TypeError", "RuntimeError", "OverflowError",
      "NotImplementedError"};
  return kNames;
}

}  // namespace orvek_core::common
