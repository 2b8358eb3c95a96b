/*
 * Captures frames from a network device through libpcap. The opener creates a handle, sets its
 * options, activates it and makes it non-blocking, then hands it to a capture handle that owns it
 * until closed. Reading tries libpcap first and otherwise waits in poll on two descriptors, the
 * capture socket and the context's eventfd, so that a cancel ends the wait early. Failures come
 * back as text for the caller to report.
 */
#include <poll.h>
#include <pcap/pcap.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/kit/log.h"
#include "pkg/snooper/capture.h"

namespace pkg::snooper {

namespace {

constexpr int kBufferSize = 2 * 1024 * 1024;

std::string StatusText(pcap_t* p, int status) {
  // Generic failures carry their detail in the handle's error buffer.
  const char* detail = pcap_geterr(p);
  if ((status == PCAP_ERROR || status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED ||
       status == PCAP_ERROR_PROMISC_PERM_DENIED) &&
      detail && *detail) {
    return detail;
  }
  return pcap_statustostr(status);
}

class PcapHandle final : public CaptureHandle {
 public:
  PcapHandle(pcap_t* p, int fd) : p_(p), fd_(fd) {}
  ~PcapHandle() override { Close(); }

  // The packet pointer libpcap hands out is valid only until the next read on the handle or its
  // closing, so a frame must be used up before either.
  ReadStatus Read(const Context& ctx, CapturedFrame& frame, std::string& err) override {
    if (!p_) {
      err = "capture handle closed";
      return ReadStatus::kError;
    }
    // Frames already in the ring are taken without a system call; poll only when it is empty.
    for (int round = 0; round < 2; ++round) {
      pcap_pkthdr* hdr = nullptr;
      const u_char* data = nullptr;
      const int rc = pcap_next_ex(p_, &hdr, &data);
      if (rc == 1) {
        frame.data = Bytes(data, hdr->caplen);
        frame.wire_len = hdr->len;
        return ReadStatus::kFrame;
      }
      if (rc < 0) {
        err = pcap_geterr(p_);
        return ReadStatus::kError;
      }
      // Poll woke up but there was still no packet, as can happen when libpcap filters in user
      // space; the caller gets control back instead of another wait.
      if (round == 1) return ReadStatus::kTimeout;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {ctx.fd(), POLLIN, 0}};
      int n;
      // A signal restarts the wait with the full timeout, so interruptions can stretch it beyond
      // kReadTimeoutMs.
      do {
        n = ::poll(fds, 2, kReadTimeoutMs);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        err = fmt::format("poll: {}", std::strerror(errno));
        return ReadStatus::kError;
      }
      // Tested before the timeout and the socket, so a cancel wins over a frame that arrived
      // during the same wait.
      if (fds[1].revents) return ReadStatus::kCancelled;
      if (n == 0) return ReadStatus::kTimeout;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        // libpcap reports the socket's error (interface gone or down) on the next read; should
        // it find nothing, the error still ends the capture instead of spinning on poll.
        const int rc2 = pcap_next_ex(p_, &hdr, &data);
        if (rc2 == 1) {
          frame.data = Bytes(data, hdr->caplen);
          frame.wire_len = hdr->len;
          return ReadStatus::kFrame;
        }
        err = rc2 < 0 ? std::string(pcap_geterr(p_)) : std::string("capture socket reported an error");
        return ReadStatus::kError;
      }
    }
    return ReadStatus::kTimeout;
  }

  std::string SetFilter(const std::string& expr) override {
    if (!p_) return "capture handle closed";
    bpf_program prog{};
    if (pcap_compile(p_, &prog, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) return pcap_geterr(p_);
    const int rc = pcap_setfilter(p_, &prog);
    // libpcap keeps its own copy of the program, so this one is freed whether or not the install
    // succeeded.
    pcap_freecode(&prog);
    if (rc != 0) return pcap_geterr(p_);
    return {};
  }

  // Clearing p_ makes a second call do nothing and turns later reads and filter changes into
  // errors. fd_ belongs to the libpcap handle, so it is not closed separately.
  void Close() override {
    if (p_) {
      pcap_close(p_);
      p_ = nullptr;
    }
  }

 private:
  pcap_t* p_;
  int fd_;
};

class PcapOpener final : public CaptureOpener {
 public:
  std::unique_ptr<CaptureHandle> Open(const std::string& device, std::string* failure) override {
    char errbuf[PCAP_ERRBUF_SIZE] = {0};
    pcap_t* p = pcap_create(device.c_str(), errbuf);
    if (!p) {
      *failure = fmt::format("can't create PCAP handle for {}: {}", device, errbuf);
      return nullptr;
    }
    // Released on every way out until it is handed to the device.
    std::unique_ptr<pcap_t, void (*)(pcap_t*)> guard(p, pcap_close);
    auto fail = [&](std::string_view fmt_text, int status) {
      *failure = fmt::format(fmt::runtime(fmt_text), StatusText(p, status));
      return nullptr;
    };
    int rc;
    // These options must be set before pcap_activate; libpcap refuses them on an active handle.
    if ((rc = pcap_set_buffer_size(p, kBufferSize)) != 0) return fail("set PCAP buffer size: {}", rc);
    // Immediate mode hands over each packet as it arrives, so poll wakes without waiting for a
    // buffer to fill.
    if ((rc = pcap_set_immediate_mode(p, 1)) != 0) return fail("set PCAP immediate mode: {}", rc);
    if ((rc = pcap_set_timeout(p, kReadTimeoutMs)) != 0) return fail("set PCAP timeout: {}", rc);
    if ((rc = pcap_set_promisc(p, 1)) != 0) return fail("set PCAP promisc mode: {}", rc);
    if ((rc = pcap_set_snaplen(p, 0)) != 0) return fail("set PCAP snaplen: {}", rc);  // 0: whole frames
    int* types = nullptr;
    const int ntypes = pcap_list_tstamp_types(p, &types);
    if (ntypes > 0) {
      rc = pcap_set_tstamp_type(p, types[0]);
      // Positive results are warnings and let the set-up go on; the same holds for pcap_activate
      // below.
      if (rc < 0) {
        std::string list = "[";
        for (int i = 0; i < ntypes; ++i) {
          if (i) list += ' ';
          const char* name = pcap_tstamp_type_val_to_name(types[i]);
          list += name ? name : std::to_string(types[i]);
        }
        list += "]";
        pcap_free_tstamp_types(types);
        *failure = fmt::format("settimestampsource({}): {}", list, StatusText(p, rc));
        return nullptr;
      }
    } else {
      KLOG_V(2, "PCAP: no supported timestamp sources");
    }
    if (types) pcap_free_tstamp_types(types);
    rc = pcap_activate(p);
    if (rc < 0) return fail("can't set PCAP active: {}", rc);
    if (pcap_setdirection(p, PCAP_D_INOUT) != 0) return fail("set PCAP direction: {}", PCAP_ERROR);
    // Read relies on this: on an empty ring pcap_next_ex must return 0 at once, or the thread
    // would block there and not notice a cancel.
    if (pcap_setnonblock(p, 1, errbuf) != 0) {
      *failure = fmt::format("set PCAP non-blocking mode: {}", errbuf);
      return nullptr;
    }
    const int fd = pcap_get_selectable_fd(p);
    if (fd < 0) {
      *failure = "set PCAP non-blocking mode: no selectable descriptor";
      return nullptr;
    }
    guard.release();
    return std::make_unique<PcapHandle>(p, fd);
  }
};

}  // namespace

std::unique_ptr<CaptureOpener> NewPcapOpener() { return std::make_unique<PcapOpener>(); }

}  // namespace pkg::snooper
