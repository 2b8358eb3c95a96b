// LibvirtApi over the libvirt C library.
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <mutex>

#include "pkg/ttyplex/libvirt_api.h"

namespace pkg::ttyplex {
namespace {

std::string lastError() {
  const char* m = virGetLastErrorMessage();
  return m != nullptr ? m : "unknown libvirt error";
}

Error check(int rc) { return rc < 0 ? Error{lastError()} : Error{}; }

// Heap-held callbacks handed to libvirt as opaque data, freed by libvirt's free callback once
// the registration is gone and no call is running.
template <class Fn>
void deleteBox(void* p) {
  delete static_cast<Fn*>(p);
}

class RealStream : public LibvirtStream {
 public:
  explicit RealStream(virStreamPtr s) : s_(s) {}
  ~RealStream() override { (void)Free(); }

  Io Recv(std::span<char> buf) override {
    const int n = virStreamRecv(s_, buf.data(), buf.size());
    if (n == -1) return {Io::kFailed, lastError()};
    return {n, ""};  // -2 is kWouldBlock
  }
  Io Send(std::span<const char> data) override {
    const int n = virStreamSend(s_, data.data(), data.size());
    if (n == -1) return {Io::kFailed, lastError()};
    return {n, ""};
  }
  // The callback lives here, not in libvirt's free callback: libvirt 9 does not always call
  // that one after a removal, and removals happen on the loop thread (StreamIO::Close), where
  // no dispatch of this stream can be running, so freeing it right after is safe.
  Error EventAddCallback(int events, EventFn fn) override {
    auto box = std::make_unique<EventFn>(std::move(fn));
    const int rc = virStreamEventAddCallback(
        s_, events,
        [](virStreamPtr, int ev, void* opaque) { (*static_cast<EventFn*>(opaque))(ev); },
        box.get(), nullptr);
    if (rc < 0) return Error{lastError()};
    cb_ = std::move(box);
    return Error{};
  }
  Error EventUpdateCallback(int events) override {
    return check(virStreamEventUpdateCallback(s_, events));
  }
  Error EventRemoveCallback() override {
    Error e = check(virStreamEventRemoveCallback(s_));
    if (!e) cb_.reset();
    return e;
  }
  Error Finish() override { return check(virStreamFinish(s_)); }
  Error Free() override {
    if (s_ == nullptr) return Error{};
    if (cb_) (void)EventRemoveCallback();
    const int rc = virStreamFree(s_);
    s_ = nullptr;
    return check(rc);
  }

 private:
  virStreamPtr s_;
  std::unique_ptr<EventFn> cb_;
};

class RealDomain : public LibvirtDomain {
 public:
  RealDomain(virConnectPtr c, virDomainPtr d) : c_(c), d_(d) {}
  ~RealDomain() override { virDomainFree(d_); }

  Result<bool> IsActive() override {
    const int rc = virDomainIsActive(d_);
    if (rc < 0) return Result<bool>::Fail(lastError());
    return rc == 1;
  }
  Result<std::unique_ptr<LibvirtStream>> OpenConsole(const std::string& device,
                                                     unsigned flags) override {
    using R = Result<std::unique_ptr<LibvirtStream>>;
    virStreamPtr s = virStreamNew(c_, VIR_STREAM_NONBLOCK);
    if (s == nullptr) return R::Fail(lastError());
    if (virDomainOpenConsole(d_, device.empty() ? nullptr : device.c_str(), s, flags) < 0) {
      std::string e = lastError();
      virStreamFree(s);
      return R::Fail(e);
    }
    return std::unique_ptr<LibvirtStream>(new RealStream(s));
  }
  Result<int> OpenGraphicsFD(unsigned idx, unsigned flags) override {
    const int fd = virDomainOpenGraphicsFD(d_, idx, flags);
    if (fd < 0) return Result<int>::Fail(lastError());
    return fd;
  }

 private:
  virConnectPtr c_;
  virDomainPtr d_;
};

class RealConn : public LibvirtConn {
 public:
  explicit RealConn(virConnectPtr c) : c_(c) {}

  Error SetKeepAlive(int interval_s, unsigned count) override {
    return check(virConnectSetKeepAlive(c_, interval_s, count));
  }
  Error RegisterCloseCallback(CloseFn fn) override {
    auto* box = new CloseFn(std::move(fn));
    if (virConnectRegisterCloseCallback(c_, &RealConn::onClose, box, &deleteBox<CloseFn>) < 0) {
      delete box;
      return Error{lastError()};
    }
    return Error{};
  }
  Error UnregisterCloseCallback() override {
    return check(virConnectUnregisterCloseCallback(c_, &RealConn::onClose));
  }
  Error RegisterDomainLifecycle(DomainEventFn fn) override {
    auto* box = new DomainEventFn(std::move(fn));
    const int id = virConnectDomainEventRegisterAny(
        c_, nullptr, VIR_DOMAIN_EVENT_ID_LIFECYCLE,
        VIR_DOMAIN_EVENT_CALLBACK(&RealConn::onLifecycle), box, &deleteBox<DomainEventFn>);
    if (id < 0) {
      delete box;
      return Error{lastError()};
    }
    lifecycleId_ = id;
    return Error{};
  }
  Result<std::string> GetURI() override {
    char* u = virConnectGetURI(c_);
    if (u == nullptr) return Result<std::string>::Fail(lastError());
    std::string out(u);
    free(u);  // NOLINT: libvirt allocates with malloc
    return out;
  }
  Result<std::unique_ptr<LibvirtDomain>> LookupByName(const std::string& name) override {
    virDomainPtr d = virDomainLookupByName(c_, name.c_str());
    if (d == nullptr) return Result<std::unique_ptr<LibvirtDomain>>::Fail(lastError());
    return std::unique_ptr<LibvirtDomain>(new RealDomain(c_, d));
  }
  Result<int> Close() override {
    // Open console streams keep a closed connection alive; its events must stop here all the
    // same, or a reopened URI would deliver every domain event twice.
    if (lifecycleId_ >= 0) {
      virConnectDomainEventDeregisterAny(c_, lifecycleId_);
      lifecycleId_ = -1;
    }
    const int rc = virConnectClose(c_);
    if (rc < 0) return Result<int>::Fail(lastError());
    return rc;
  }

 private:
  static void onClose(virConnectPtr, int reason, void* opaque) {
    (*static_cast<CloseFn*>(opaque))(reason);
  }
  static int onLifecycle(virConnectPtr, virDomainPtr dom, int event, int, void* opaque) {
    const char* name = virDomainGetName(dom);
    (*static_cast<DomainEventFn*>(opaque))(name != nullptr ? name : "", event);
    return 0;
  }
  virConnectPtr c_;
  int lifecycleId_ = -1;
};

class RealApi : public LibvirtApi {
 public:
  Error EventRegisterDefaultImpl() override {
    // libvirt allows one default loop per process; later services reuse it.
    std::lock_guard lk(mu_);
    if (!registered_) {
      if (virEventRegisterDefaultImpl() < 0) return Error{lastError()};
      registered_ = true;
    }
    return Error{};
  }
  Error RunEventIteration() override { return check(virEventRunDefaultImpl()); }
  void WakeEventLoop() override {
    std::lock_guard lk(mu_);
    if (!registered_) return;
    // A timer due at once makes the loop's pending iteration return; it removes itself.
    virEventAddTimeout(
        0, [](int timer, void*) { virEventRemoveTimeout(timer); }, nullptr, nullptr);
  }
  void RunOnLoop(std::function<void()> fn) override {
    struct Once {
      std::function<void()> fn;
      bool done = false;
    };
    auto* box = new Once{std::move(fn)};
    const int id = virEventAddTimeout(
        0,
        [](int timer, void* opaque) {
          auto* once = static_cast<Once*>(opaque);
          virEventRemoveTimeout(timer);
          if (!once->done) {
            once->done = true;
            once->fn();
          }
        },
        box, &deleteBox<Once>);
    if (id < 0) {  // no loop registered: nothing else runs callbacks, so run it here
      box->fn();
      delete box;
    }
  }
  Result<std::shared_ptr<LibvirtConn>> Open(const std::string& uri) override {
    virConnectPtr c = virConnectOpen(uri.c_str());
    if (c == nullptr) return Result<std::shared_ptr<LibvirtConn>>::Fail(lastError());
    return std::shared_ptr<LibvirtConn>(std::make_shared<RealConn>(c));
  }

 private:
  std::mutex mu_;
  bool registered_ = false;
};

}  // namespace

std::shared_ptr<LibvirtApi> NewRealLibvirtApi() { return std::make_shared<RealApi>(); }

}  // namespace pkg::ttyplex
