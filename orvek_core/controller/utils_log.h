#pragma once
// The logger the controller's utility functions share, whichever file they live in.
#include "orvek_core/common/logging.h"

namespace orvek_core::controller::utils {

inline const common::Logger& utils_log() {
  static const common::Logger& l = common::get_logger("orvek_core.controller.utils");
  return l;
}

}  // namespace orvek_core::controller::utils
