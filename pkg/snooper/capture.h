#pragma once
// The capture handle of a watched device and the factory that opens one.
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/snooper/address.h"
#include "pkg/snooper/sync.h"

namespace pkg::snooper {

enum class ReadStatus { kFrame, kTimeout, kCancelled, kError };

struct CapturedFrame {
  Bytes data;  // valid until the next read
  uint32_t wire_len = 0;
};

class CaptureHandle {
 public:
  virtual ~CaptureHandle() = default;
  // Reads one frame without copying it. Waits at most the handle's read time-out, and returns
  // kCancelled early when ctx is cancelled. On kError, err holds the capture's error text.
  virtual ReadStatus Read(const Context& ctx, CapturedFrame& frame, std::string& err) = 0;
  // Compiles and installs a filter; returns the error text, empty on success.
  virtual std::string SetFilter(const std::string& expr) = 0;
  // Releases the capture; further reads fail. Never called while a reader is inside Read.
  virtual void Close() = 0;
};

class CaptureOpener {
 public:
  virtual ~CaptureOpener() = default;
  // Creates, configures, activates the capture on a device and sets its direction. On failure
  // returns null with the failure text of the step that failed.
  virtual std::unique_ptr<CaptureHandle> Open(const std::string& device, std::string* failure) = 0;
};

// libpcap captures: 2 MiB buffer, immediate mode, 100 ms time-out, promiscuous, whole frames,
// both directions, non-blocking reads waited for with poll on the selectable descriptor.
std::unique_ptr<CaptureOpener> NewPcapOpener();

inline constexpr int kReadTimeoutMs = 100;

}  // namespace pkg::snooper
