#include "frontdesk/capture_filter.h"

#include <pcap/pcap.h>

#include <memory>

namespace frontdesk {

std::optional<std::string> compile_capture_filter(const std::string& filter) {
  // A dead handle compiles like a live one of the same link type and hands back the compiler's
  // message, which the handle-less compile entry point drops.
  std::unique_ptr<pcap_t, void (*)(pcap_t*)> dead(pcap_open_dead(DLT_EN10MB, 65535), pcap_close);
  if (!dead) return std::string("cannot set up the filter compiler");
  bpf_program program{};
  if (pcap_compile(dead.get(), &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0)
    return std::string(pcap_geterr(dead.get()));
  pcap_freecode(&program);
  return std::nullopt;
}

}  // namespace frontdesk
