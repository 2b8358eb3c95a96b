/*
 * Inspects stored exceptions by rethrowing and catching them, the standard way to reach what an
 * exception_ptr holds; Report logs failures that IsCancellation does not recognise.
 */
#include "pkg/kit/spawn.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "pkg/kit/log.h"

namespace pkg::kit {

bool IsCancellation(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

void LogFailure::Report(const std::exception_ptr& e) const {
  // A null pointer means the task ended without an exception.
  if (!e || IsCancellation(e)) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::Error("{} ended on an error: {}", task_, ex.what());
  } catch (...) {
    log::Error("{} ended on an unknown exception", task_);
  }
}

}  // namespace pkg::kit
