#include "service/api/api_error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/json.h"

namespace service::api {

namespace c = orvek_core::common;

namespace {

std::string demangled(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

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

ErrorReply internal(std::string_view request_id, std::string class_name) {
  return {500, "Internal server error (request " + std::string(request_id) + ")",
          std::move(class_name)};
}

}  // namespace

ErrorReply map_exception(const std::exception_ptr& e, std::string_view request_id) {
  try {
    std::rethrow_exception(e);
  } catch (const HttpError& h) {
    return {h.status(), h.what(), "HttpError"};
  } catch (const c::Error& err) {
    unsigned status = status_of(err);
    if (status == 500) return internal(request_id, std::string(err.name()));
    return {status, err.str(), std::string(err.name())};
  } catch (const std::exception& ex) {
    return internal(request_id, demangled(typeid(ex)));
  } catch (...) {
    return internal(request_id, "unknown exception");
  }
}

std::string error_document(unsigned status, std::string_view description) {
  orvek_core::Dict doc = orvek_core::Dict::object();
  doc["description"] = std::string(description);
  doc["code"] = status;
  return doc.dump(-1, ' ', false, orvek_core::Dict::error_handler_t::replace);
}

}  // namespace service::api
