#pragma once
// Failures of a compute host's low-level driver, as the accessor raises them.
//
//   LLDError            the host's driver refused or failed an operation; its message says why
//   LLDConnectionError  the host could not be reached (an LLDError as well)
//
// They are the controller's shared exception types, so callers catch them whether they include
// this header or the controller's exception module.
#include "orvek_core/common/exceptions.h"

namespace orvek_drivers {

using orvek_core::common::LLDConnectionError;
using orvek_core::common::LLDError;

}  // namespace orvek_drivers
