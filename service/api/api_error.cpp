/*
 * Turns whatever exception a request ended with into a status, a text for the client and a class
 * name, and writes the JSON body of an error reply. Known errors keep a readable text, built from
 * a table when they carry only a value. Anything that would be a 500 gets a fixed text with the
 * request id instead, so internal details stay out of the description.
 */
#include "service/api/api_error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/json.h"
#include "orvek_core/core_driver/base_driver_accessor.h"
#include "orvek_core/db/sqlite.h"

namespace service::api {

namespace c = orvek_core::common;

namespace {

// __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. "St13runtime_error"
// becomes "std::runtime_error"; if demangling fails, the raw name is used.
std::string demangled(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

// The casts also match derived classes and the first match wins, so the order matters for an error
// that fits two of them. A class that fits none gets 500, which makes map_exception hide its text.
unsigned status_of(const c::Error& e) {
  if (dynamic_cast<const c::PermissionDenied*>(&e)) return 403;
  if (dynamic_cast<const c::NotFoundError*>(&e)) return 404;
  if (dynamic_cast<const c::StateError*>(&e)) return 409;
  if (dynamic_cast<const c::ValidationError*>(&e) || dynamic_cast<const c::KeyError*>(&e) ||
      dynamic_cast<const c::ValueError*>(&e) || dynamic_cast<const c::TypeError*>(&e))
    return 400;
  // A user's address that the controller refuses is bad input, not a fault of ours.
  if (dynamic_cast<const c::MACInvalid*>(&e)) return 400;
  if (dynamic_cast<const c::NotImplementedError*>(&e)) return 501;
  if (dynamic_cast<const c::ComputeError*>(&e)) return 503;
  return 500;
}

// Errors raised with only the value they were about (an id, a label, a key): the reply says what
// the value is. `{}` stands for the value; `none` is the text when raised without one.
struct ValueText {
  // Compared with Error::name() for equality, so a derived class with a name of its own needs its
  // own row.
  std::string_view class_name;
  // Must contain "{}": without it, find in described() returns npos and replace throws
  // std::out_of_range.
  std::string_view with_value;
  std::string_view none;
};
constexpr ValueText kValueTexts[] = {
    {"LabNotFound", "lab '{}' not found", "lab not found"},
    {"NodeNotFound", "node '{}' not found", "node not found"},
    {"InterfaceNotFound", "interface '{}' not found", "interface not found"},
    {"LinkNotFound", "link '{}' not found", "link not found"},
    {"AnnotationNotFound", "annotation '{}' not found", "annotation not found"},
    {"SmartAnnotationNotFound", "smart annotation '{}' not found", "smart annotation not found"},
    {"ComputeNotFound", "compute host '{}' not found", "no compute host found"},
    {"ExternalConnectorNotFound", "external connector device '{}' not found", "external connector not found"},
    {"NodeDefinitionNotFound", "node definition '{}' not found", "node definition not found"},
    {"ReferencePlatformImageNotFound", "reference platform image '{}' not found",
     "reference platform image not found"},
    {"ConfigExtractionNotPossible", "configuration extraction not possible on node '{}'",
     "configuration extraction not possible on the node"},
    {"NodeLabelInUse", "node label '{}' is already in use in this lab", "node label is already in use in this lab"},
    {"LabInterfaceIsLoopback", "interface '{}' is a loopback interface", "the interface is a loopback interface"},
    {"ConfigExtractionNotSupported", "node definition '{}' does not support configuration extraction",
     "the node definition does not support configuration extraction"},
    {"NodeDefinitionInUse", "node definition '{}' is in use", "the node definition is in use"},
    {"ImageDefinitionInUse", "image definition '{}' is in use", "the image definition is in use"},
    {"ComputeNotSynced", "compute host '{}' is not synced", "the compute host is not synced"},
    {"ComputeNotReady", "compute host '{}' is not ready", "the compute host is not ready"},
    {"CannotDeleteNonLastInterface", "interface '{}' is not its node's last interface, the only one that can go",
     "only a node's last interface can go"},
    {"UserNotFound", "user '{}' not found", "user not found"},
    {"GroupNotFound", "group '{}' not found", "group not found"},
    {"ResourcePoolNotFound", "resource pool '{}' not found", "resource pool not found"},
    {"NoticeNotFound", "system notice '{}' not found", "system notice not found"},
};

// Key and duplicate-tag errors are worded from their own accessors before the table is searched.
// An error whose name has no row falls back to its str().
std::string described(const c::Error& err) {
  if (const auto* key = dynamic_cast<const c::KeyError*>(&err)) return "missing key '" + key->key() + "'";
  if (const auto* tag = dynamic_cast<const c::TagDuplicate*>(&err))
    return "tags '" + tag->earlier() + "' and '" + tag->later() + "' are the same tag";
  const std::string_view name = err.name();
  for (const auto& t : kValueTexts) {
    if (t.class_name != name) continue;
    if (err.args().empty() || err.args()[0].is_none()) return std::string(t.none);
    std::string text(t.with_value);
    // Only the first "{}" is replaced: "lab '{}' not found" with the value ab12 gives "lab 'ab12'
    // not found".
    text.replace(text.find("{}"), 2, err.args()[0].text());
    // An administrator's next step is to put the file where it was looked for.
    if (const auto* image = dynamic_cast<const orvek_core::core_driver::DiskImageNotFound*>(&err);
        image && !image->looked_in().empty()) {
      text += " (looked for ";
      // One path stands alone, two give "a and b", three give "a, b and c".
      for (std::size_t i = 0; i < image->looked_in().size(); ++i)
        text += (i == 0 ? "" : i + 1 == image->looked_in().size() ? " and " : ", ") + image->looked_in()[i].string();
      text += ")";
    }
    return text;
  }
  return err.str();
}

// The class name travels in its own field and is left out of the text; the request id is what
// links the reply to the failure.
ErrorReply internal(std::string_view request_id, std::string class_name) {
  return {500, "Internal server error (request " + std::string(request_id) + ")",
          std::move(class_name)};
}

}  // namespace

// Needs a non-null exception_ptr, as rethrowing a null one is undefined. The handlers are tried
// from top to bottom, so the specific types must stay above std::exception.
ErrorReply map_exception(const std::exception_ptr& e, std::string_view request_id) {
  try {
    std::rethrow_exception(e);
  } catch (const HttpError& h) {
    return {h.status(), h.what(), "HttpError"};
  } catch (const orvek_core::db::RowBeingMade&) {
    // Another request (an import) is still making what this one reaches: it is there once that
    // request ends, or never. Neither a fault of ours nor something to name to this caller.
    return {409, "Part of what this request changes is still being made by another request; try again",
            "RowBeingMade"};
  } catch (const c::Error& err) {
    unsigned status = status_of(err);
    // Leaves before described() is called, so the error's own text does not reach the reply.
    if (status == 500) return internal(request_id, std::string(err.name()));
    return {status, described(err), std::string(err.name())};
  } catch (const std::exception& ex) {
    // typeid on a reference to a polymorphic object gives its dynamic type, so a std::out_of_range
    // is named as such and not as std::exception.
    return internal(request_id, demangled(typeid(ex)));
  } catch (...) {
    // Catches thrown values that do not derive from std::exception, such as an int, which offer no
    // common way to get a name.
    return internal(request_id, "unknown exception");
  }
}

std::string error_document(unsigned status, std::string_view description) {
  orvek_core::Dict doc = orvek_core::Dict::object();
  doc["description"] = std::string(description);
  doc["code"] = status;
  // -1 keeps the JSON on one line and false leaves non-ASCII text as UTF-8. With replace, invalid
  // UTF-8 in a description becomes the replacement character; the default handler would throw
  // while the error is being reported.
  return doc.dump(-1, ' ', false, orvek_core::Dict::error_handler_t::replace);
}

}  // namespace service::api
