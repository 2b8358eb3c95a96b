/*
 * Gives a link bandwidth limits, delay, loss and similar faults by routing its traffic through a
 * veth pair with kernel queueing disciplines. Conditions::Configure stops the link, has
 * Condition::Insert build the pair, and starts the link again with it. Insert creates the two
 * devices, lets QdiscStage attach an HTB tree with netem below it on each end, then opens a raw
 * packet socket per end. Conversion and request-building functions turn the JSON record into
 * kernel units and netlink messages. Changes to a link are made under the fabric mutex, and a
 * failed step removes what was built.
 */
#include "pkg/fabric/condition.h"

#include <linux/if_packet.h>
#include <linux/pkt_sched.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netlink/netlink.h>
#include <netlink/route/class.h>
#include <netlink/route/link.h>
#include <netlink/route/link/veth.h>
#include <netlink/route/qdisc.h>
#include <netlink/route/qdisc/htb.h>
#include <netlink/route/tc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "pkg/kit/log.h"

namespace pkg::fabric {

namespace log = pkg::kit::log;

// ---------------------------------------------------------------------------------------------
// Record

TrafficControl TrafficControl::FromJson(const nlohmann::json& doc) {
  // Starts from a default record and overwrites only members that are present as numbers; a
  // document that is not an object gives the defaults.
  TrafficControl tc;
  if (!doc.is_object()) return tc;
  // One reader for each width, so the value is converted to the type of the field it fills.
  auto u64 = [&doc](const char* k, std::uint64_t& dst) {
    auto it = doc.find(k);
    if (it != doc.end() && it->is_number()) dst = it->get<std::uint64_t>();
  };
  auto u32 = [&doc](const char* k, std::uint32_t& dst) {
    auto it = doc.find(k);
    if (it != doc.end() && it->is_number()) dst = it->get<std::uint32_t>();
  };
  auto f32 = [&doc](const char* k, float& dst) {
    auto it = doc.find(k);
    if (it != doc.end() && it->is_number()) dst = it->get<float>();
  };
  u64("bandwidth", tc.bandwidth);
  u32("latency", tc.latency);
  f32("delay_corr", tc.delayCorr);
  u32("limit", tc.limit);
  f32("loss", tc.loss);
  f32("loss_corr", tc.lossCorr);
  u32("gap", tc.gap);
  f32("duplicate", tc.duplicate);
  f32("duplicate_corr", tc.duplicateCorr);
  u32("jitter", tc.jitter);
  f32("reorder_prob", tc.reorderProb);
  f32("reorder_corr", tc.reorderCorr);
  f32("corrupt_prob", tc.corruptProb);
  f32("corrupt_corr", tc.corruptCorr);
  return tc;
}

namespace {

// A 32-bit value answered in its own shortest form: 0.1 stays 0.1, not the double nearest it.
double ShortestFloat(float v) {
  // to_chars writes the fewest digits that read back as the same float, without a terminating
  // zero, so the string is cut at r.ptr. Widening 0.1f directly would print as
  // 0.10000000149011612.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::strtod(std::string(buf, r.ptr).c_str(), nullptr);
}

}  // namespace

nlohmann::ordered_json TrafficControl::toJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["bandwidth"] = bandwidth;
  j["latency"] = latency;
  j["delay_corr"] = ShortestFloat(delayCorr);
  j["limit"] = limit;
  j["loss"] = ShortestFloat(loss);
  j["loss_corr"] = ShortestFloat(lossCorr);
  j["gap"] = gap;
  j["duplicate"] = ShortestFloat(duplicate);
  j["duplicate_corr"] = ShortestFloat(duplicateCorr);
  j["jitter"] = jitter;
  j["reorder_prob"] = ShortestFloat(reorderProb);
  j["reorder_corr"] = ShortestFloat(reorderCorr);
  j["corrupt_prob"] = ShortestFloat(corruptProb);
  j["corrupt_corr"] = ShortestFloat(corruptCorr);
  return j;
}

// ---------------------------------------------------------------------------------------------
// Conversions

double TicksPerMicrosecond() {
  // t2us, us2t, clock resolution: a tick is t2us/us2t microseconds scaled by the resolution.
  std::ifstream in("/proc/net/psched");
  // The fields are hexadecimal. With 3e8, 40 and f4240 they are 1000, 64 and 1000000, giving 1000
  // / 64 * 1 = 15.625 ticks per microsecond. An unreadable file or a zero field falls back to one
  // tick per microsecond, which also rules out a division by zero.
  std::uint32_t t2us = 0, us2t = 0, res = 0;
  in >> std::hex >> t2us >> us2t >> res;
  if (!in || t2us == 0 || us2t == 0 || res == 0) return 1.0;
  double clockFactor = static_cast<double>(res) / 1000000.0;
  double tickInUs = static_cast<double>(t2us) / us2t * clockFactor;
  return tickInUs;
}

// Scales a percentage to the kernel's 32-bit probability, where UINT32_MAX stands for certain: 25
// becomes 1073741824. 100 would come to 2^32, one more than fits, so it is clamped, and negative
// input becomes 0.
std::uint32_t PercentToFraction(float percent) {
  if (percent <= 0) return 0;
  if (percent >= 100) return UINT32_MAX;
  double v = static_cast<double>(percent) / 100.0 * 4294967296.0;
  return v >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

// bandwidth counts thousands of bits per second, HTB wants bytes: 1000 becomes 1000000 bits and
// 125000 bytes per second. Zero means no limit was asked for and is given 10 Gbit/s, or 1250000000
// bytes.
std::uint64_t HtbRateBytes(const TrafficControl& tc) {
  std::uint64_t bits = tc.bandwidth == 0 ? 10'000'000'000ull : tc.bandwidth * 1000ull;
  return bits / 8;
}

// Linux interface names hold at most 15 characters: 2 for "tc", 11 of the id, the dash and the
// digit use them all. Ids that agree in their first 11 characters get the same names, which is why
// Insert is told which devices are in use.
std::string ConditionDeviceName(const std::string& linkId, int end) {
  return fmt::format("tc{}-{}", linkId.substr(0, 11), end);
}

// ---------------------------------------------------------------------------------------------
// Requests

nl_msg* BuildNetemRequest(int ifindex, const TrafficControl& tc, double ticksPerUs) {
  // Builds the message by hand: header, kind, then options that begin with a plain tc_netem_qopt
  // and continue with attributes. EXCL makes the request fail if the qdisc already exists. The
  // caller owns the result; null means that some part could not be built.
  nl_msg* msg = nlmsg_alloc_simple(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL);
  if (!msg) return nullptr;
  tcmsg t{};
  t.tcm_family = AF_UNSPEC;
  t.tcm_ifindex = ifindex;
  // Handle 100: under class 10:10, the rate class of BuildHtbRequests, so the HTB tree has to be
  // in the kernel first. Handles are hexadecimal.
  t.tcm_handle = TC_HANDLE(0x100, 0);
  t.tcm_parent = TC_HANDLE(0x10, 0x10);
  // Milliseconds to scheduler ticks: 10 ms at 15.625 ticks per microsecond is 10 * 1000 * 15.625 =
  // 156250.
  auto ticks = [ticksPerUs](std::uint32_t ms) {
    return static_cast<std::uint32_t>(std::llround(static_cast<double>(ms) * 1000.0 * ticksPerUs));
  };
  tc_netem_qopt q{};
  q.latency = ticks(tc.latency);
  // Jitter varies a delay, so without latency it is left at zero.
  q.jitter = tc.latency != 0 ? ticks(tc.jitter) : 0;
  // Zero would leave the queue no room for packets; 1000 is netem's usual limit.
  q.limit = tc.limit == 0 ? 1000 : tc.limit;
  q.loss = PercentToFraction(tc.loss);
  q.gap = tc.gap;
  // netem does not reorder at all while gap is 0. With gap 1, every packet is a candidate and the
  // probability alone decides.
  if (q.gap == 0 && tc.reorderProb != 0) q.gap = 1;
  q.duplicate = PercentToFraction(tc.duplicate);

  // A correlation is sent only when the value it belongs to is set; delay correlation needs both
  // latency and jitter.
  tc_netem_corr corr{};
  corr.delay_corr = tc.latency != 0 && tc.jitter != 0 ? PercentToFraction(tc.delayCorr) : 0;
  corr.loss_corr = tc.loss != 0 ? PercentToFraction(tc.lossCorr) : 0;
  corr.dup_corr = tc.duplicate != 0 ? PercentToFraction(tc.duplicateCorr) : 0;

  bool ok = nlmsg_append(msg, &t, sizeof t, NLMSG_ALIGNTO) == 0 && nla_put_string(msg, TCA_KIND, "netem") == 0;
  // The nested attribute's length is filled in by nla_nest_end, so the parts below have to be
  // appended before that call. After a failure, ok skips the remaining steps.
  nlattr* opts = ok ? nla_nest_start(msg, TCA_OPTIONS) : nullptr;
  ok = opts && nlmsg_append(msg, &q, sizeof q, NLMSG_ALIGNTO) == 0;
  if (ok && (corr.delay_corr || corr.loss_corr || corr.dup_corr)) {
    ok = nla_put(msg, TCA_NETEM_CORR, sizeof corr, &corr) == 0;
  }
  if (ok && tc.reorderProb != 0) {
    tc_netem_reorder r{PercentToFraction(tc.reorderProb), PercentToFraction(tc.reorderCorr)};
    ok = nla_put(msg, TCA_NETEM_REORDER, sizeof r, &r) == 0;
  }
  if (ok && tc.corruptProb != 0) {
    tc_netem_corrupt c{PercentToFraction(tc.corruptProb), PercentToFraction(tc.corruptCorr)};
    ok = nla_put(msg, TCA_NETEM_CORRUPT, sizeof c, &c) == 0;
  }
  if (ok) ok = nla_nest_end(msg, opts) == 0;
  if (!ok) {
    // Nobody else holds the message yet, so it is freed here.
    nlmsg_free(msg);
    return nullptr;
  }
  return msg;
}

// Frees the messages that were not sent. attach clears each pointer as it sends, because sending
// already disposes of the message.
HtbRequests::~HtbRequests() {
  for (nl_msg* m : {qdisc, parentClass, rateClass}) {
    if (m) nlmsg_free(m);
  }
}

namespace {

std::string NlError(int code) { return nl_geterror(code); }

// Both classes hang directly below qdisc 10:. Equal rate and ceiling mean that a class cannot
// borrow beyond its rate. The 64-bit setters matter for fast links, since a 32-bit byte rate ends
// near 34 Gbit/s.
Error BuildHtbClass(int ifindex, std::uint32_t minor, std::uint64_t rateBytes, nl_msg** out) {
  rtnl_class* c = rtnl_class_alloc();
  if (!c) return std::string("out of memory");
  rtnl_tc_set_ifindex(TC_CAST(c), ifindex);
  rtnl_tc_set_parent(TC_CAST(c), TC_HANDLE(0x10, 0));
  rtnl_tc_set_handle(TC_CAST(c), TC_HANDLE(0x10, minor));
  int rc = rtnl_tc_set_kind(TC_CAST(c), "htb");
  if (rc == 0) rc = rtnl_htb_set_rate64(c, rateBytes);
  if (rc == 0) rc = rtnl_htb_set_ceil64(c, rateBytes);
  if (rc == 0) rc = rtnl_class_build_add_request(c, NLM_F_CREATE | NLM_F_EXCL, out);
  // The built message does not depend on the class object, so the object is released on success
  // and failure alike.
  rtnl_class_put(c);
  if (rc < 0) return fmt::format("htb class 10:{:x}: {}", minor, NlError(rc));
  return std::nullopt;
}

}  // namespace

// Only builds messages and sends nothing. After an error, out may hold the first ones, which its
// destructor frees.
Error BuildHtbRequests(int ifindex, const TrafficControl& tc, HtbRequests& out) {
  rtnl_qdisc* q = rtnl_qdisc_alloc();
  if (!q) return std::string("out of memory");
  rtnl_tc_set_ifindex(TC_CAST(q), ifindex);
  rtnl_tc_set_parent(TC_CAST(q), TC_H_ROOT);
  rtnl_tc_set_handle(TC_CAST(q), TC_HANDLE(0x10, 0));
  int rc = rtnl_tc_set_kind(TC_CAST(q), "htb");
  // Traffic that no filter classifies goes to minor 10, the class that carries the requested rate
  // and has netem below it.
  if (rc == 0) rc = rtnl_htb_set_defcls(q, 0x10);
  if (rc == 0) rc = rtnl_htb_set_rate2quantum(q, 10);
  if (rc == 0) rc = rtnl_qdisc_build_add_request(q, NLM_F_CREATE | NLM_F_EXCL, &out.qdisc);
  rtnl_qdisc_put(q);
  if (rc < 0) return fmt::format("htb qdisc 10: {}", NlError(rc));
  // Class 10:1 gets the rate of a default record, whatever tc asks for; only class 10:10 follows
  // the request.
  if (auto e = BuildHtbClass(ifindex, 0x1, HtbRateBytes(TrafficControl{}), &out.parentClass)) return e;
  return BuildHtbClass(ifindex, 0x10, HtbRateBytes(tc), &out.rateClass);
}

// ---------------------------------------------------------------------------------------------
// Netlink access: one socket per call site, acknowledged requests, bounded waits.

namespace {

constexpr int kNetlinkTimeoutSeconds = 5;

// A netlink connection for the length of a scope. Users test err first: after a failed connect,
// sock is set but unusable, and it is still freed by the destructor.
struct RouteSocket {
  nl_sock* sock = nullptr;
  Error err;
  RouteSocket() {
    sock = nl_socket_alloc();
    if (!sock) {
      err = "netlink: out of memory";
      return;
    }
    if (int rc = nl_connect(sock, NETLINK_ROUTE); rc < 0) {
      err = fmt::format("netlink: {}", NlError(rc));
      return;
    }
    // A stuck request must not hold the fabric mutex for ever.
    timeval tv{kNetlinkTimeoutSeconds, 0};
    ::setsockopt(nl_socket_get_fd(sock), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RouteSocket() {
    if (sock) nl_socket_free(sock);
  }
};

// Sends and waits for the acknowledgement; takes the message.
int SendSync(nl_sock* sock, nl_msg* msg) { return nl_send_sync(sock, msg); }

// Copied out of the libnl object so that it can be released at once. For a veth, peerIndex is the
// interface index of the other end.
struct LinkInfo {
  int ifindex = 0;
  int peerIndex = 0;
  std::string type;
};

// Index 0 makes the kernel look the link up by name. Any failure reads as "not there"; callers
// that need the reason use BringUp's own lookup.
std::optional<LinkInfo> FindLink(nl_sock* sock, const std::string& name) {
  rtnl_link* l = nullptr;
  if (rtnl_link_get_kernel(sock, 0, name.c_str(), &l) < 0 || !l) return std::nullopt;
  LinkInfo info;
  info.ifindex = rtnl_link_get_ifindex(l);
  info.peerIndex = rtnl_link_get_link(l);
  const char* type = rtnl_link_get_type(l);
  // The type text belongs to the link object, so it is copied before rtnl_link_put.
  info.type = type ? type : "";
  rtnl_link_put(l);
  return info;
}

// Deletes by name. Removing one end of a veth pair makes the kernel remove the other as well, so
// callers name only one.
Error DeleteLink(nl_sock* sock, const std::string& name) {
  rtnl_link* l = rtnl_link_alloc();
  rtnl_link_set_name(l, name.c_str());
  int rc = rtnl_link_delete(sock, l);
  rtnl_link_put(l);
  if (rc < 0) return fmt::format("delete {}: {}", name, NlError(rc));
  return std::nullopt;
}

// Also reports the interface index, which the later steps of Insert need. The change object
// carries nothing but the flag, so other settings of the link stay as they are.
Error BringUp(nl_sock* sock, const std::string& name, int& ifindex) {
  rtnl_link* l = nullptr;
  int rc = rtnl_link_get_kernel(sock, 0, name.c_str(), &l);
  if (rc < 0) return fmt::format("look up {}: {}", name, NlError(rc));
  ifindex = rtnl_link_get_ifindex(l);
  rtnl_link* change = rtnl_link_alloc();
  rtnl_link_set_flags(change, IFF_UP);
  rc = rtnl_link_change(sock, l, change, 0);
  rtnl_link_put(change);
  rtnl_link_put(l);
  if (rc < 0) return fmt::format("bring up {}: {}", name, NlError(rc));
  return std::nullopt;
}

}  // namespace

// Clears the device, then sends qdisc, classes and netem from the top down, as each needs its
// parent in place. Errors while clearing are only logged, since whatever is really in the way will
// make the creation below fail.
Error QdiscStage::attach(nl_sock* sock, int ifindex, const std::string& device, const TrafficControl& tc) {
  // Whatever the device carries already goes first.
  nl_cache* qc = nullptr;
  if (int rc = rtnl_qdisc_alloc_cache(sock, &qc); rc < 0) return fmt::format("list qdiscs of {}: {}", device, NlError(rc));
  for (nl_object* o = nl_cache_get_first(qc); o; o = nl_cache_get_next(o)) {
    auto* q = reinterpret_cast<rtnl_qdisc*>(o);
    // The cache lists the qdiscs of all devices, so others are skipped by index. Handle 0 marks
    // the kernel's own default qdisc, which is not there to be deleted.
    if (rtnl_tc_get_ifindex(TC_CAST(q)) != ifindex || rtnl_tc_get_handle(TC_CAST(q)) == 0) continue;
    if (int rc = rtnl_qdisc_delete(sock, q); rc < 0) log::Error("delete qdisc of {}: {}", device, NlError(rc));
  }
  nl_cache_free(qc);
  nl_cache* cc = nullptr;
  // Listed after the qdisc deletions, so it shows only classes that outlasted them.
  if (int rc = rtnl_class_alloc_cache(sock, ifindex, &cc); rc < 0) return fmt::format("list classes of {}: {}", device, NlError(rc));
  for (nl_object* o = nl_cache_get_first(cc); o; o = nl_cache_get_next(o)) {
    if (int rc = rtnl_class_delete(sock, reinterpret_cast<rtnl_class*>(o)); rc < 0) {
      log::Error("delete class of {}: {}", device, NlError(rc));
    }
  }
  nl_cache_free(cc);

  HtbRequests htb;
  if (auto e = BuildHtbRequests(ifindex, tc, htb)) return e;
  const char* what[] = {"htb qdisc 10:", "htb class 10:1", "htb class 10:10"};
  nl_msg** msgs[] = {&htb.qdisc, &htb.parentClass, &htb.rateClass};
  for (int i = 0; i < 3; ++i) {
    int rc = SendSync(sock, *msgs[i]);
    *msgs[i] = nullptr;  // nl_send_sync took it
    // Messages not yet sent are freed by htb on this return; what the kernel already accepted goes
    // when Insert deletes the pair.
    if (rc < 0) return fmt::format("{} on {}: {}", what[i], device, NlError(rc));
  }
  return addNetem(sock, ifindex, tc);
}

// Virtual, so a stage can replace the last step while keeping the HTB part. The message is not
// freed after a failed send, because SendSync has taken it.
Error QdiscStage::addNetem(nl_sock* sock, int ifindex, const TrafficControl& tc) {
  nl_msg* msg = BuildNetemRequest(ifindex, tc, TicksPerMicrosecond());
  if (!msg) return std::string("netem 100: request could not be built");
  if (int rc = SendSync(sock, msg); rc < 0) return fmt::format("netem 100: {}", NlError(rc));
  return std::nullopt;
}

namespace {

// Fails after the HTB tree is in place, which drives Insert through its clean-up with devices half
// configured.
class FailingNetemStage : public QdiscStage {
 public:
  Error addNetem(nl_sock*, int, const TrafficControl&) override { return std::string("netem 100: refused by the stage"); }
};

}  // namespace

// The environment picks the stage; an unset variable or any other value gives the full one. The
// null test is needed because a std::string cannot be built from a null pointer.
std::unique_ptr<QdiscStage> NewQdiscStage() {
  const char* v = std::getenv("FABRIC_QDISC_STAGE");
  std::string kind = v ? v : "";
  if (kind == "htb-only") return std::make_unique<HtbOnlyStage>();
  if (kind == "fail-after-htb") return std::make_unique<FailingNetemStage>();
  return std::make_unique<QdiscStage>();
}

// ---------------------------------------------------------------------------------------------
// The condition of one link

namespace {

// Returns a non-blocking socket that the caller must close, or -1 with the reason in err.
int OpenRawSocket(int ifindex, std::string& err) {
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) {
    err = fmt::format("failed to listen: {}", std::strerror(errno));
    return -1;
  }
  // Frames the host itself sends on the pair are not the link's.
  int one = 1;
  ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  // Binding to the interface index limits the socket to frames of this one end.
  sll.sll_ifindex = ifindex;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    err = fmt::format("failed to listen: {}", std::strerror(errno));
    ::close(fd);
    return -1;
  }
  // 4 MiB each way. The FORCE options can exceed the system limits but need privilege; their
  // result is not checked, so a refusal just leaves smaller buffers.
  int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
  return fd;
}

}  // namespace

// Builds everything or nothing: the result is a complete condition, or null with err set and the
// pieces removed. The order is fixed: the devices must exist to be brought up, and the shaping is
// in place before a socket can send through it.
std::shared_ptr<Condition> Condition::Insert(const std::string& linkId, const TrafficControl& tc, QdiscStage& stage,
                                             const std::vector<std::string>& busyDevices, Error& err) {
  std::shared_ptr<Condition> c(new Condition());
  c->tc_ = tc;
  c->names_[0] = ConditionDeviceName(linkId, 0);
  c->names_[1] = ConditionDeviceName(linkId, 1);
  RouteSocket rs;
  if (rs.err) {
    err = rs.err;
    return nullptr;
  }
  // remove deletes the pair only if created_ is set. A failure before that point, such as a name
  // already taken, therefore leaves the other owner's devices alone.
  auto failed = [&](std::string why) -> std::shared_ptr<Condition> {
    log::Error("{}", why);
    c->remove();
    err = std::move(why);
    return nullptr;
  };

  // A pair left behind by a daemon that was killed: exactly our two veth ends, peers of each
  // other, held by no link of this fabric. Anything else of that name still refuses.
  auto end0 = FindLink(rs.sock, c->names_[0]);
  auto end1 = FindLink(rs.sock, c->names_[1]);
  bool busy = std::find(busyDevices.begin(), busyDevices.end(), c->names_[0]) != busyDevices.end();
  if (end0 && end1 && !busy && end0->type == "veth" && end1->type == "veth" && end0->peerIndex == end1->ifindex &&
      end1->peerIndex == end0->ifindex) {
    log::Warning("removing condition pair {} left behind by an earlier run", c->names_[0]);
    if (auto e = DeleteLink(rs.sock, c->names_[0])) log::Error("{}", *e);
  }

  // With EXCL the kernel refuses an existing name instead of changing that device. Both ends get
  // the same MTU of 9000.
  rtnl_link* veth = rtnl_link_veth_alloc();
  if (!veth) return failed("condition pair: out of memory");
  rtnl_link_set_name(veth, c->names_[0].c_str());
  rtnl_link_set_mtu(veth, 9000);
  rtnl_link* peer = rtnl_link_veth_get_peer(veth);
  rtnl_link_set_name(peer, c->names_[1].c_str());
  rtnl_link_set_mtu(peer, 9000);
  // Getting the peer took a reference; the peer itself still belongs to veth, which has to live
  // until the add request is sent.
  rtnl_link_put(peer);
  int rc = rtnl_link_add(rs.sock, veth, NLM_F_CREATE | NLM_F_EXCL);
  rtnl_link_veth_release(veth);
  if (rc < 0) return failed(fmt::format("create condition pair {}: {}", c->names_[0], NlError(rc)));
  // Set straight after the creation, so that each later failure also deletes the pair.
  c->created_ = true;

  int ifindex[2] = {0, 0};
  for (int end = 0; end < 2; ++end) {
    if (auto e = BringUp(rs.sock, c->names_[end], ifindex[end])) return failed(*e);
  }
  // A qdisc shapes what leaves its device. Both ends are treated so that each direction of the
  // link meets the same condition.
  for (int end = 0; end < 2; ++end) {
    if (auto e = stage.attach(rs.sock, ifindex[end], c->names_[end], tc)) return failed(*e);
  }
  for (int end = 0; end < 2; ++end) {
    std::string why;
    c->raw_[end] = OpenRawSocket(ifindex[end], why);
    if (c->raw_[end] < 0) return failed(fmt::format("{}: {}", c->names_[end], why));
  }
  return c;
}

Condition::~Condition() { remove(); }

// Can run twice, from failed or an explicit call and again from the destructor: created_ and the
// -1 descriptors turn the second run into a no-op. Only end 0 is deleted, as its peer goes with
// it.
void Condition::remove() {
  KLOG_V(3, "removing TC");
  if (created_) {
    RouteSocket rs;
    Error e = rs.err ? rs.err : DeleteLink(rs.sock, names_[0]);
    if (e) log::Error("{}", *e);
    created_ = false;
  }
  for (int& fd : raw_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// ---------------------------------------------------------------------------------------------
// /api/tc

namespace {

Reply TcLinkNotFound(const std::string& id) { return TextReply(404, fmt::format("Link {} not found", id)); }

}  // namespace

// Called with the fabric mutex held. made_ keeps weak references, so conditions that are gone are
// weeded out during the walk. The link being configured is left out, so a stale pair under its own
// name can still be recognised and removed.
std::vector<std::string> Conditions::busyDevices(const std::string& except) {
  std::vector<std::string> out;
  for (auto it = made_.begin(); it != made_.end();) {
    auto c = it->second.lock();
    if (!c) {
      it = made_.erase(it);
      continue;
    }
    if (it->first != except) {
      out.push_back(c->deviceName(0));
      out.push_back(c->deviceName(1));
    }
    ++it;
  }
  return out;
}

// The request is checked before the mutex is taken. A refused condition still ends in an attempt
// to start the link again, so the 406 tells the caller about the condition while traffic goes on
// without it.
Reply Conditions::Configure(const std::string& linkId, std::string_view body) {
  auto link = f_.findLink(linkId);
  if (!link) return TcLinkNotFound(linkId);
  auto notRunning = [&linkId] { return TextReply(424, fmt::format("Link {} isn't running", linkId)); };
  if (!link->running()) return notRunning();
  auto checked = getValidatedData(f_, body, true);
  if (!checked.document) return checked.refusal;
  TrafficControl tc = TrafficControl::FromJson(*checked.document);

  // The first checks ran without the mutex, so they are repeated under it: by now the link may
  // have been stopped, or another one filed under the same id.
  std::unique_lock lk(f_.mu());
  f_.awaitStart(lk, link.get());
  if (f_.filed(linkId) != link) return TcLinkNotFound(linkId);
  if (!link->running()) return notRunning();
  // One change of the link: stop (which removes the present condition and ends captures),
  // drop the capture states, build the new condition, start again.
  link->stop();
  f_.removeState(linkId);
  // The new pair has the same device names as the old one, so the old one has to go before Insert
  // creates it.
  link->removeCondition();
  Error err;
  auto cond = Condition::Insert(linkId, tc, *stage_, busyDevices(linkId), err);
  if (!cond) {
    // Nothing of it is left: the link goes on with direct forwarding.
    if (auto startErr = f_.startUnlocked(lk, *link))
      return TextReply(406, fmt::format("Link didn't start: {}", *startErr));
    return TextReply(406, fmt::format("Link {} condition not applied: {}", linkId, *err));
  }
  // Noted so that busyDevices reports these names when another link is configured.
  made_[linkId] = cond;
  link->setCondition(cond);
  if (auto startErr = f_.startUnlocked(lk, *link)) {
    // The link failed to start with the condition, so it is taken off again and the link is left
    // stopped.
    link->removeCondition();
    return TextReply(406, fmt::format("Link didn't start: {}", *startErr));
  }
  return Reply{200, tc.toJson()};
}

// Does not ask whether the link is running. No condition gives status 200 with a JSON null.
Reply Conditions::State(const std::string& linkId) {
  auto link = f_.findLink(linkId);
  if (!link) return TcLinkNotFound(linkId);
  auto c = link->condition();
  return Reply{200, c ? c->toJson() : nlohmann::ordered_json()};
}

// Without a condition there is nothing to do, and the link is not interrupted. Otherwise it is
// stopped for the change and started again only if it was running before.
Reply Conditions::Remove(const std::string& linkId) {
  auto link = f_.findLink(linkId);
  if (!link) return TcLinkNotFound(linkId);
  if (!link->condition()) return Reply{204, std::nullopt};
  std::unique_lock lk(f_.mu());
  f_.awaitStart(lk, link.get());
  bool wasRunning = link->running();
  if (wasRunning) link->stop();
  link->removeCondition();
  if (wasRunning) {
    if (auto err = f_.startUnlocked(lk, *link)) return TextReply(406, fmt::format("Link didn't start: {}", *err));
  }
  return Reply{204, std::nullopt};
}

}  // namespace pkg::fabric
