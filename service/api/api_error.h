#pragma once
// The one map from failure to HTTP status and the `{"description", "code"}` error document.
//
//   PermissionDenied (InvalidUserRole)      403
//   HttpError                               its own status (401, 400, 403, 413 of the pipeline)
//   NotFoundError                           404
//   StateError                              409
//   ValidationError, KeyError, ValueError,
//   TypeError                               400
//   NotImplementedError                     501
//   ComputeError                            503
//   anything else                           500, a generic description with the request id;
//                                           the class name and text go to the log only
// A failure raised with only the value it is about (an id, a label, a key) is described as what
// it is: "node definition 'x' not found", "missing key 'lab'"; other texts stay as raised.
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace service::api {

// A refusal of the pipeline itself, with the status it answers.
class HttpError : public std::runtime_error {
 public:
  HttpError(unsigned status, std::string description)
      : std::runtime_error(description), status_(status) {}
  unsigned status() const noexcept { return status_; }

 private:
  unsigned status_;
};

// No token, an unknown token or an expired one.
class Unauthorized : public HttpError {
 public:
  explicit Unauthorized(std::string description = "Not authenticated")
      : HttpError(401, std::move(description)) {}
};

struct ErrorReply {
  unsigned status = 500;
  std::string description;
  std::string class_name;  // for the log
};

// Classifies the exception in `e` (never a cancellation: the caller rethrows those first).
ErrorReply map_exception(const std::exception_ptr& e, std::string_view request_id);

// {"description": ..., "code": status}
std::string error_document(unsigned status, std::string_view description);

}  // namespace service::api
