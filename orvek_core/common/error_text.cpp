/*
 * Rethrows the stored exception to learn its type; the pointer must not be null.
 */
#include "orvek_core/common/error_text.h"

namespace orvek_core::common {

std::string text_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace orvek_core::common
