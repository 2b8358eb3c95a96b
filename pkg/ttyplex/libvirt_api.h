#pragma once
// The slice of libvirt that ttyplex uses, behind an interface so that the console logic can be
// driven without a daemon (tests/fake_libvirt.h) and the real C calls stay in one file
// (libvirt_real.cpp).
//
// Threading contract, the same for every implementation:
// - RunEventIteration is called by one thread only, the event-loop thread; every callback
//   registered below (domain events, connection close, stream events) runs on that thread.
// - Every other call may come from any thread; callbacks may call back into the API.
// - A callback handed in is kept alive by the implementation until it is unregistered and no
//   longer running, so its captures may be shared state but never a raw pointer to something the
//   caller frees right after unregistering.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "pkg/ttyplex/result.h"

namespace pkg::ttyplex {

// Stream event bits, as libvirt numbers them.
inline constexpr int kStreamReadable = 1;
inline constexpr int kStreamWritable = 2;
inline constexpr int kStreamError = 4;
inline constexpr int kStreamHangup = 8;

// Domain lifecycle events, as libvirt numbers them.
inline constexpr int kDomainEventStarted = 2;
inline constexpr int kDomainEventSuspended = 3;
inline constexpr int kDomainEventResumed = 4;
inline constexpr int kDomainEventStopped = 5;

// Console open flags: take the console over from another holder, and refuse a console that
// cannot be opened safely.
inline constexpr unsigned kConsoleForce = 1;
inline constexpr unsigned kConsoleSafe = 2;

// A non-blocking console stream.
class LibvirtStream {
 public:
  virtual ~LibvirtStream() = default;

  // Outcome of a non-blocking transfer: count > 0 moved, 0 at end of stream (receive only),
  // kWouldBlock when nothing can move now, kFailed with `error` set.
  struct Io {
    static constexpr long kWouldBlock = -2;
    static constexpr long kFailed = -1;
    long count = 0;
    std::string error;
  };
  virtual Io Recv(std::span<char> buf) = 0;
  virtual Io Send(std::span<const char> data) = 0;

  // One event callback per stream: add, change its event mask (0 pauses it), remove.
  using EventFn = std::function<void(int events)>;
  virtual Error EventAddCallback(int events, EventFn fn) = 0;
  virtual Error EventUpdateCallback(int events) = 0;
  virtual Error EventRemoveCallback() = 0;

  // Ends the stream; Free releases it (no call is valid after Free).
  virtual Error Finish() = 0;
  virtual Error Free() = 0;
};

class LibvirtDomain {
 public:
  virtual ~LibvirtDomain() = default;  // releases the handle
  virtual Result<bool> IsActive() = 0;
  // A new non-blocking stream with the domain's console device opened on it.
  virtual Result<std::unique_ptr<LibvirtStream>> OpenConsole(const std::string& device,
                                                             unsigned flags) = 0;
  // A socket descriptor carrying the domain's screen; the caller owns it.
  virtual Result<int> OpenGraphicsFD(unsigned idx, unsigned flags) = 0;
};

class LibvirtConn {
 public:
  virtual ~LibvirtConn() = default;  // never closes; Close does

  virtual Error SetKeepAlive(int interval_s, unsigned count) = 0;
  // Reason numbers: 0 error, 1 end of file, 2 keepalive, 3 client.
  using CloseFn = std::function<void(int reason)>;
  virtual Error RegisterCloseCallback(CloseFn fn) = 0;
  virtual Error UnregisterCloseCallback() = 0;
  // Lifecycle events of every domain: the domain's name and the event number.
  using DomainEventFn = std::function<void(const std::string& domain, int event)>;
  virtual Error RegisterDomainLifecycle(DomainEventFn fn) = 0;
  virtual Result<std::string> GetURI() = 0;
  virtual Result<std::unique_ptr<LibvirtDomain>> LookupByName(const std::string& name) = 0;
  // Ends the domain events of this connection and drops this reference; returns the references
  // left (open streams keep a connection alive).
  virtual Result<int> Close() = 0;
};

class LibvirtApi {
 public:
  virtual ~LibvirtApi() = default;
  virtual Error EventRegisterDefaultImpl() = 0;
  // One turn of the event loop: waits for the next event and runs its callbacks.
  virtual Error RunEventIteration() = 0;
  // Makes a pending RunEventIteration return soon (used at stop); any thread.
  virtual void WakeEventLoop() = 0;
  // Runs `fn` once on the event-loop thread at its next turn, between callbacks; any thread.
  virtual void RunOnLoop(std::function<void()> fn) = 0;
  virtual Result<std::shared_ptr<LibvirtConn>> Open(const std::string& uri) = 0;
};

// The implementation over the libvirt C library.
std::shared_ptr<LibvirtApi> NewRealLibvirtApi();

}  // namespace pkg::ttyplex
