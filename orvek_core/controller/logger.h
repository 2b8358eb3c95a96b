#pragma once
#include "orvek_core/common/logging.h"

namespace orvek_core::controller {
// The logger of the core_controller module, shared by every file of CoreController.
const common::Logger& core_log();
}  // namespace orvek_core::controller
