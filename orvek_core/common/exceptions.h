#pragma once
// Typed errors of the controller modules.
//
// Every error keeps the arguments it was raised with (`args()`), knows its class name (`name()`,
// printed by log lines such as "(%s) %s"), and renders str()/repr() as the controller's readers
// expect: no argument gives "", one argument gives that argument's str(), several give the repr of
// the argument tuple; repr() is the class name followed by the argument reprs in parentheses.
// `what()` is the str() text.
//
// Families (intermediate bases) let callers catch a whole group:
//   NotFoundError      a looked-up element, host, tag or definition does not exist
//   StateError         the element's state refuses the operation
//   ValidationError    the request data is refused
//   PermissionDenied   the acting user lacks a right
//   ComputeError       compute host availability and registration
//   IdentifierError    MAC addresses, UDP ports, application ids, machine UUIDs
//   LLDError           failures reported by a compute host's driver
//   KeyError, ValueError, IndexError, TypeError, RuntimeError, OverflowError, NotImplementedError
//                      the generic failures the controller relies on (missing key, bad enum
//                      value, empty list, wrong argument, missing component, refused operation)
//
// Factories named after the situation build the fixed message texts, e.g.
// `InvalidCompute::hostname_taken(host, id)`; the plain constructors take the raw argument(s).
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_core/common/pyformat.h"

namespace orvek_core::common {

using OptId = std::optional<std::string>;

class Error : public std::exception {
 public:
  const char* what() const noexcept override { return str_.c_str(); }
  // The class name, as log lines print it ("LabNotFound").
  virtual std::string_view name() const noexcept = 0;
  const std::vector<PyArg>& args() const noexcept { return args_; }
  // str(): the message text.
  const std::string& str() const noexcept { return str_; }
  // repr(): Name('arg', ...).
  std::string repr() const;
  // The first argument as text, or "" when there is none; the message of one-text errors.
  std::string message() const;

  std::string py_str() const { return str_; }
  std::string py_repr() const { return repr(); }

 protected:
  explicit Error(std::vector<PyArg> args, bool str_is_repr = false);

 private:
  std::vector<PyArg> args_;
  std::string str_;
};

// ---- families ---------------------------------------------------------------------------------
class NotFoundError : public Error {
 protected:
  using Error::Error;
};
class StateError : public Error {
 protected:
  using Error::Error;
};
class ValidationError : public Error {
 protected:
  using Error::Error;
};
class PermissionDenied : public Error {
 protected:
  using Error::Error;
};
class ComputeError : public Error {
 protected:
  using Error::Error;
};
class IdentifierError : public Error {
 protected:
  using Error::Error;
};

#define ORVEK_ERROR_NAME(Name) \
  std::string_view name() const noexcept override { return #Name; }

// An error raised with nothing, or with the value that was looked up (an id, a key, a label).
#define ORVEK_ID_ERROR(Name, Base, accessor)                                       \
  class Name : public Base {                                                       \
   public:                                                                         \
    Name() : Base(std::vector<PyArg>{}) {}                                         \
    explicit Name(OptId value) : Base({to_pyarg(value)}) {}                        \
    explicit Name(const char* value) : Name(OptId(value ? OptId(value) : OptId())) {} \
    ORVEK_ERROR_NAME(Name)                                                         \
    /* the value raised with; nullopt when raised with none or with nothing */     \
    OptId accessor() const {                                                       \
      if (args().empty() || args()[0].is_none()) return std::nullopt;              \
      return args()[0].text();                                                     \
    }                                                                              \
  }

// An error raised with one message text (or with nothing).
#define ORVEK_MESSAGE_ERROR_BODY(Name, Base) \
 public:                                     \
  Name() : Base(std::vector<PyArg>{}) {}    \
  explicit Name(std::string message) : Base({PyArg::string(std::move(message))}) {} \
  ORVEK_ERROR_NAME(Name)

#define ORVEK_MESSAGE_ERROR(Name, Base)   \
  class Name : public Base {              \
    ORVEK_MESSAGE_ERROR_BODY(Name, Base) \
  }

// ---- not found --------------------------------------------------------------------------------
ORVEK_ID_ERROR(LabNotFound, NotFoundError, lab_id);
ORVEK_ID_ERROR(NodeNotFound, NotFoundError, node_id);
ORVEK_ID_ERROR(InterfaceNotFound, NotFoundError, interface_id);
// Raised with the link id, the capture key (lookup by capture key), or nothing (no link).
ORVEK_ID_ERROR(LinkNotFound, NotFoundError, link_id);
ORVEK_ID_ERROR(AnnotationNotFound, NotFoundError, annotation_id);
ORVEK_ID_ERROR(SmartAnnotationNotFound, NotFoundError, smart_annotation_id);
// Raised with the compute id asked for, or nothing (no connector host).
ORVEK_ID_ERROR(ComputeNotFound, NotFoundError, compute_id);
ORVEK_ID_ERROR(ExternalConnectorNotFound, NotFoundError, device_name);
ORVEK_ID_ERROR(NodeDefinitionNotFound, NotFoundError, definition_id);
ORVEK_ID_ERROR(ReferencePlatformImageNotFound, NotFoundError, value);

class TagNotFound : public NotFoundError {
  ORVEK_MESSAGE_ERROR_BODY(TagNotFound, NotFoundError)
  // "Tag '<tag>' not found on node <node id>"
  static TagNotFound on_node(std::string_view tag, std::string_view node_id);
};

class ImageDefinitionNotFound : public NotFoundError {
  ORVEK_MESSAGE_ERROR_BODY(ImageDefinitionNotFound, NotFoundError)
  // "Image definition <id> does not belong to node definition <nd>"
  static ImageDefinitionNotFound not_in_node_definition(std::string_view image_definition,
                                                        std::string_view node_definition);
};

// ---- state refusals ---------------------------------------------------------------------------
class CannotWipeNode : public StateError {
  ORVEK_MESSAGE_ERROR_BODY(CannotWipeNode, StateError)
  // "Node <label> is not wipeable, but in state <STATE>"
  static CannotWipeNode not_wipeable(std::string_view label, std::string_view state);
  // "Node <label> is pending state transition to <STATE>"
  static CannotWipeNode pending(std::string_view label, std::string_view state);
};

class CannotRemoveNode : public StateError {
  ORVEK_MESSAGE_ERROR_BODY(CannotRemoveNode, StateError)
  // "Node <id> is not wiped, but in state <STATE>"
  static CannotRemoveNode not_wiped(std::string_view node_id, std::string_view state);
  // "Node <id> is pending state transition to <STATE>"
  static CannotRemoveNode pending(std::string_view node_id, std::string_view state);
};

class CannotWipeLab : public StateError {
  ORVEK_MESSAGE_ERROR_BODY(CannotWipeLab, StateError)
  // "Lab <id> is not stopped, but in state <STATE>"
  static CannotWipeLab not_stopped(std::string_view lab_id, std::string_view state);
  // "Lab <id> is pending state transition to <STATE>"
  static CannotWipeLab pending(std::string_view lab_id, std::string_view state);
};

class CannotRemoveLab : public StateError {
  ORVEK_MESSAGE_ERROR_BODY(CannotRemoveLab, StateError)
  // "Lab <id> is not wiped, but in state <STATE>"
  static CannotRemoveLab not_wiped(std::string_view lab_id, std::string_view state);
  // "Lab <id> is pending state transition to <STATE>"
  static CannotRemoveLab pending(std::string_view lab_id, std::string_view state);
};

class CannotModifyNode : public StateError {
  ORVEK_MESSAGE_ERROR_BODY(CannotModifyNode, StateError)
  // "Cannot modify node <id> attribute node_definition as this operation is not implemented"
  static CannotModifyNode node_definition_change(std::string_view node_id);
  // "Cannot modify node <id> attributes <k1, k2> in state <STATE>"
  static CannotModifyNode locked_in_state(std::string_view node_id,
                                          const std::vector<std::string>& keys,
                                          std::string_view state);
  // "Cannot set node attribute parameters to <node definition>"
  static CannotModifyNode virtual_parameters(std::string_view node_definition);
  // "Cannot modify node <id> attributes <k1, k2> as it is prohibited by its node definition <nd>"
  static CannotModifyNode prohibited_by_definition(std::string_view node_id,
                                                   const std::vector<std::string>& keys,
                                                   std::string_view node_definition);
};

class CannotModifyInterface : public StateError {
  ORVEK_MESSAGE_ERROR_BODY(CannotModifyInterface, StateError)
  // "Cannot set MAC address for interface of an <node definition> node."
  static CannotModifyInterface custom_mac_refused(std::string_view node_definition);
};

// Raised with the interface id.
ORVEK_ID_ERROR(CannotDeleteNonLastInterface, StateError, interface_id);

// Text: the node id, one blank and the lab id.
class PhysicalConfigurationLocked : public StateError {
  ORVEK_MESSAGE_ERROR_BODY(PhysicalConfigurationLocked, StateError)
  static PhysicalConfigurationLocked for_node(std::string_view node_id, std::string_view lab_id);
};
class StartupConfigurationLocked : public StateError {
  ORVEK_MESSAGE_ERROR_BODY(StartupConfigurationLocked, StateError)
  static StartupConfigurationLocked for_node(std::string_view node_id, std::string_view lab_id);
};

class NodeNotRunning : public StateError {
  ORVEK_MESSAGE_ERROR_BODY(NodeNotRunning, StateError)
  // "Link <link id> node <node id> is not running"
  static NodeNotRunning link_end(std::string_view link_id, std::string_view node_id);
  // "Not starting interface, node not running <node id>/<interface id>"
  static NodeNotRunning interface_start(std::string_view node_id, std::string_view interface_id);
  // "Not stopping interface, node not running <node id>/<interface id>"
  static NodeNotRunning interface_stop(std::string_view node_id, std::string_view interface_id);
};

// Raised without arguments.
class LinkNotRunning : public StateError {
 public:
  LinkNotRunning() : StateError(std::vector<PyArg>{}) {}
  ORVEK_ERROR_NAME(LinkNotRunning)
};
class LinkCaptureAlreadyRunning : public StateError {
 public:
  LinkCaptureAlreadyRunning() : StateError(std::vector<PyArg>{}) {}
  ORVEK_ERROR_NAME(LinkCaptureAlreadyRunning)
};

class LinkStartStopStateError : public StateError {
  ORVEK_MESSAGE_ERROR_BODY(LinkStartStopStateError, StateError)
  // "Link <id> has an unavailable compute host"
  static LinkStartStopStateError unavailable_host(std::string_view link_id);
  // "Link <id> is pending state transition to <STATE>"
  static LinkStartStopStateError pending(std::string_view link_id, std::string_view state);
  // "Link <id> interface <iface> on node <node>(<node definition>) is not running"
  static LinkStartStopStateError node_not_running(std::string_view link_id,
                                                  std::string_view interface_id,
                                                  std::string_view node_id,
                                                  std::string_view node_definition);
  // "Link <id> interface <iface> on node <node> is pending transition"
  static LinkStartStopStateError node_pending(std::string_view link_id,
                                              std::string_view interface_id,
                                              std::string_view node_id);
  // "Link <id> connects bridge <configuration> to itself"
  static LinkStartStopStateError bridge_to_itself(std::string_view link_id,
                                                  std::string_view configuration);
};

class CannotGetL3Addresses : public StateError {
  ORVEK_MESSAGE_ERROR_BODY(CannotGetL3Addresses, StateError)
  // "Can't get L3 addresses as node <id> is not running"
  static CannotGetL3Addresses not_running(std::string_view node_id);
  // "Can't get L3 addresses as state transition is pending <id> / <STATE>"
  static CannotGetL3Addresses pending(std::string_view node_id, std::string_view state);
};

// Raised with the node's label.
ORVEK_ID_ERROR(ConfigExtractionNotPossible, StateError, label);

// ---- validation -------------------------------------------------------------------------------
// Raised with the offending label (also for an empty label).
ORVEK_ID_ERROR(NodeLabelInUse, ValidationError, label);
// Raised with the interface id of a loopback interface.
ORVEK_ID_ERROR(LabInterfaceIsLoopback, ValidationError, interface_id);
// Raised with the node definition id.
ORVEK_ID_ERROR(ConfigExtractionNotSupported, ValidationError, definition_id);
// Raised with the definition id that is in use.
ORVEK_ID_ERROR(NodeDefinitionInUse, ValidationError, definition_id);
ORVEK_ID_ERROR(ImageDefinitionInUse, ValidationError, definition_id);

// Two tags equal under case folding: the earlier form, then the later one.
class TagDuplicate : public ValidationError {
 public:
  TagDuplicate(std::string earlier, std::string later)
      : ValidationError({PyArg::string(std::move(earlier)), PyArg::string(std::move(later))}) {}
  ORVEK_ERROR_NAME(TagDuplicate)
  std::string earlier() const { return args()[0].text(); }
  std::string later() const { return args()[1].text(); }
};

class InvalidSerialDeviceNumber : public ValidationError {
  ORVEK_MESSAGE_ERROR_BODY(InvalidSerialDeviceNumber, ValidationError)
  // "<lab id>/<node id> port <line>"
  static InvalidSerialDeviceNumber for_line(std::string_view lab_id, std::string_view node_id,
                                            std::int64_t line);
};

class LinkCreationError : public ValidationError {
  ORVEK_MESSAGE_ERROR_BODY(LinkCreationError, ValidationError)
  // "Cannot connect non-physical interface <iface> in <lab>"
  static LinkCreationError non_physical(std::string_view interface_id, std::string_view lab_id);
  // "Cannot connect interfaces <a> and <b> of the same node <node> in <lab>"
  static LinkCreationError same_node(std::string_view interface_a, std::string_view interface_b,
                                     std::string_view node_id, std::string_view lab_id);
};

class InterfaceConnectedError : public ValidationError {
  ORVEK_MESSAGE_ERROR_BODY(InterfaceConnectedError, ValidationError)
  // "Cannot connect connected interface <iface> in <lab>"
  static InterfaceConnectedError connected(std::string_view interface_id, std::string_view lab_id);
};

class InvalidAnnotationParameter : public ValidationError {
  ORVEK_MESSAGE_ERROR_BODY(InvalidAnnotationParameter, ValidationError)
  // "Annotation type can not be changed"
  static InvalidAnnotationParameter type_change();
};

ORVEK_MESSAGE_ERROR(InvalidInterfaceParameter, ValidationError);
ORVEK_MESSAGE_ERROR(DefineNodeException, ValidationError);

class InvalidNodeProperties : public ValidationError {
  ORVEK_MESSAGE_ERROR_BODY(InvalidNodeProperties, ValidationError)
  // "Disk image <id>/<file> virtual size is <bytes> bytes, which is more than the boot_disk_size
  //  <gb> GB set on the node, its image definition or node definition"
  static InvalidNodeProperties disk_too_large(std::string_view image_definition,
                                              std::string_view disk_image_filename,
                                              std::int64_t virtual_size, std::int64_t gb);
};

class ImageDefinitionInvalid : public ValidationError {
  ORVEK_MESSAGE_ERROR_BODY(ImageDefinitionInvalid, ValidationError)
  // "Disk image '<file>' format '<fmt>' is not supported, or not an actual image file. Supported
  //  formats are: a, b"
  static ImageDefinitionInvalid unsupported_format(std::string_view file, std::string_view format,
                                                   const std::vector<std::string>& supported);
  // "Disk image '<file>' virtual size is <bytes> bytes, which is more than the boot_disk_size <gb>
  //  GB set on this image definition or the linked node definition"
  static ImageDefinitionInvalid too_large(std::string_view file, std::int64_t virtual_size,
                                          std::int64_t gb);
};

class NodeDefinitionInvalid : public ValidationError {
  ORVEK_MESSAGE_ERROR_BODY(NodeDefinitionInvalid, ValidationError)
  // "Node definition <id> can not be modified"
  static NodeDefinitionInvalid virtual_definition(std::string_view definition_id);
};

class InvalidExternalConnectorConfig : public ValidationError {
  ORVEK_MESSAGE_ERROR_BODY(InvalidExternalConnectorConfig, ValidationError)
  // "Unmapped external connector key <key>"
  static InvalidExternalConnectorConfig unmapped_key(std::string_view key);
  // "External connector key <key> is mapped to device <device> which was not found during last
  //  connector sync"
  static InvalidExternalConnectorConfig device_not_found(std::string_view key,
                                                         std::string_view device);
};

class ExternalConnectorExists : public ValidationError {
  ORVEK_MESSAGE_ERROR_BODY(ExternalConnectorExists, ValidationError)
  // "Cannot change external connector mapping <key> with running nodes"
  static ExternalConnectorExists running_nodes(std::string_view key);
};

// ---- permissions ------------------------------------------------------------------------------
ORVEK_MESSAGE_ERROR(InvalidUserRole, PermissionDenied);
// A resource pool does not let a node start (a limit reached, a bridge not allowed).
ORVEK_MESSAGE_ERROR(ResourcePoolDenied, PermissionDenied);

// ---- compute hosts ----------------------------------------------------------------------------
// Raised with the compute id.
ORVEK_ID_ERROR(ComputeNotSynced, ComputeError, compute_id);
ORVEK_ID_ERROR(ComputeNotReady, ComputeError, compute_id);

class InvalidCompute : public ComputeError {
  ORVEK_MESSAGE_ERROR_BODY(InvalidCompute, ComputeError)
  static InvalidCompute unregistered();              // registration of an UNREGISTERED host
  static InvalidCompute connector_status_change();   // is_connector differs
  static InvalidCompute simulator_status_change();   // is_simulator differs on a non-connector
  static InvalidCompute controller_already_registered();
  // "Compute host <hostname> already registered with different ID <id>"
  static InvalidCompute hostname_taken(std::string_view hostname, std::string_view id);
  // "Unable to change state of <id> to <STATE>: <reason>"
  static InvalidCompute state_change_refused(std::string_view id, std::string_view state,
                                             std::string_view reason);
  // "Unable to remove compute host <id> in state <STATE> - unregister it first"
  static InvalidCompute removal_refused(std::string_view id, std::string_view state);
};

// This node cannot be placed now; raised without a message.
class NoComputeAvailable : public ComputeError {
 public:
  NoComputeAvailable() : ComputeError(std::vector<PyArg>{}) {}
  ORVEK_ERROR_NAME(NoComputeAvailable)
};
// No host can start nodes at all; the message names the hosts and their reasons (or nothing).
class NoComputeAvailableFatal : public ComputeError {
  ORVEK_MESSAGE_ERROR_BODY(NoComputeAvailableFatal, ComputeError)
  // "No compute hosts available."
  static NoComputeAvailableFatal no_hosts();
};

// ---- identifiers ------------------------------------------------------------------------------
class UniqueIdException : public IdentifierError {
  ORVEK_MESSAGE_ERROR_BODY(UniqueIdException, IdentifierError)
  static UniqueIdException duplicate_mac(std::string_view mac);  // "Duplicate MAC address <mac>"
  static UniqueIdException no_free_random_mac();      // "Can't find a free MAC address!"
  static UniqueIdException no_free_mac();             // "There are no free MAC addresses"
  static UniqueIdException jev_app_id_not_free();     // "trying to allocate non-free JEV app ID"
  static UniqueIdException jev_app_id_not_allocated();  // "trying to release non-allocated ..."
  static UniqueIdException illegal_jev_mac();         // "trying to create illegal JEV MAC address"
};

class UUIDAlreadyExists : public IdentifierError {
  ORVEK_MESSAGE_ERROR_BODY(UUIDAlreadyExists, IdentifierError)
  // "Machine UUID <uuid> is already in use on another node"
  static UUIDAlreadyExists in_use(std::string_view uuid);
};

// Four arguments: the lower-cased MAC, the reason, the OUI prefix and the MAC's leading part.
class MACInvalid : public IdentifierError {
 public:
  MACInvalid(std::string mac, std::string reason, std::string oui_prefix, std::string mac_prefix)
      : IdentifierError({PyArg::string(std::move(mac)), PyArg::string(std::move(reason)),
                         PyArg::string(std::move(oui_prefix)),
                         PyArg::string(std::move(mac_prefix))}) {}
  ORVEK_ERROR_NAME(MACInvalid)
  // The address (already lower-cased) does not begin with the OUI prefix.
  static MACInvalid oui_mismatch(std::string_view mac_lower, std::string_view oui_prefix);
  std::string mac() const { return args()[0].text(); }
  std::string reason() const { return args()[1].text(); }
  std::string oui_prefix() const { return args()[2].text(); }
  std::string mac_prefix() const { return args()[3].text(); }
};

// ---- compute host driver failures -------------------------------------------------------------
class LLDError : public Error {
  ORVEK_MESSAGE_ERROR_BODY(LLDError, Error)
};
// The host could not be reached; an LLDError as well.
class LLDConnectionError : public LLDError {
 public:
  LLDConnectionError() = default;
  explicit LLDConnectionError(std::string message) : LLDError(std::move(message)) {}
  ORVEK_ERROR_NAME(LLDConnectionError)
};

// ---- generic failures -------------------------------------------------------------------------
// A missing key; str() is the repr of the key, as for a dictionary lookup.
class KeyError : public Error {
 public:
  explicit KeyError(std::string key) : Error({PyArg::string(std::move(key))}, true) {}
  explicit KeyError(PyArg key) : Error({std::move(key)}, true) {}
  ORVEK_ERROR_NAME(KeyError)
  std::string key() const { return args()[0].str(); }
};
ORVEK_MESSAGE_ERROR(ValueError, Error);
ORVEK_MESSAGE_ERROR(IndexError, Error);
ORVEK_MESSAGE_ERROR(TypeError, Error);
ORVEK_MESSAGE_ERROR(RuntimeError, Error);
ORVEK_MESSAGE_ERROR(OverflowError, Error);
// An operation that is refused as a whole; raised without a message.
ORVEK_MESSAGE_ERROR(NotImplementedError, Error);

// "'<value>' is not a valid <Enum>": the failed lookup of an enumeration member by value.
ValueError invalid_enum_value(const PyArg& value, std::string_view enum_name);

#undef ORVEK_MESSAGE_ERROR
#undef ORVEK_MESSAGE_ERROR_BODY
#undef ORVEK_ID_ERROR
#undef ORVEK_ERROR_NAME

// The class names of every error above, for tables and diagnostics.
const std::vector<std::string_view>& error_class_names();

}  // namespace orvek_core::common
