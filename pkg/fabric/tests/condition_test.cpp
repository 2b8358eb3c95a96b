// Condition requests as the kernel receives them, decoded from the built netlink messages.
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>

#include <gtest/gtest.h>

#include <fstream>

#include "pkg/fabric/condition.h"

namespace pkg::fabric {
namespace {

// The optionals tell an attribute that was left out from one that was sent with zeros. The tests
// depend on that difference.
struct DecodedNetem {
  tc_netem_qopt q{};
  std::optional<tc_netem_corr> corr;
  std::optional<tc_netem_reorder> reorder;
  std::optional<tc_netem_corrupt> corrupt;
  std::uint32_t handle = 0, parent = 0;
  std::string kind;
};

// Takes the message apart with libnl: first the fixed tcmsg header, then the attributes behind it.
// Everything is copied out, so the result stays valid after the message is freed.
DecodedNetem DecodeNetem(nl_msg* msg) {
  DecodedNetem d;
  nlmsghdr* h = nlmsg_hdr(msg);
  auto* t = static_cast<tcmsg*>(nlmsg_data(h));
  d.handle = t->tcm_handle;
  d.parent = t->tcm_parent;
  nlattr* tb[TCA_MAX + 1] = {};
  EXPECT_EQ(nlmsg_parse(h, sizeof(tcmsg), tb, TCA_MAX, nullptr), 0);
  if (tb[TCA_KIND]) d.kind = nla_get_string(tb[TCA_KIND]);
  if (!tb[TCA_OPTIONS]) return d;
  auto* data = static_cast<char*>(nla_data(tb[TCA_OPTIONS]));
  int len = nla_len(tb[TCA_OPTIONS]);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_GE(len, static_cast<int>(sizeof d.q));
  std::memcpy(&d.q, data, sizeof d.q);
  // Netem options are not a plain nest: they start with the bare tc_netem_qopt, six 32-bit values
  // or 24 bytes, and the attributes follow at the next aligned offset.
  int skip = NLA_ALIGN(sizeof d.q);
  nlattr* nt[TCA_NETEM_MAX + 1] = {};
  if (len > skip) nla_parse(nt, TCA_NETEM_MAX, reinterpret_cast<nlattr*>(data + skip), len - skip, nullptr);
  // The type to copy is deduced from the optional passed in. An absent attribute leaves that
  // optional empty.
  auto get = [&nt](int type, auto& out) {
    if (!nt[type]) return;
    typename std::remove_reference_t<decltype(out)>::value_type v{};
    std::memcpy(&v, nla_data(nt[type]), sizeof v);
    out = v;
  };
  get(TCA_NETEM_CORR, d.corr);
  get(TCA_NETEM_REORDER, d.reorder);
  get(TCA_NETEM_CORRUPT, d.corrupt);
  return d;
}

// Runs a JSON condition through the parser and the request builder, then decodes the result.
// Nothing is sent, so interface index 7 need not exist. The caller owns the built message and
// frees it.
DecodedNetem Netem(const nlohmann::json& doc) {
  nl_msg* msg = BuildNetemRequest(7, TrafficControl::FromJson(doc), TicksPerMicrosecond());
  EXPECT_NE(msg, nullptr);
  DecodedNetem d = DecodeNetem(msg);
  nlmsg_free(msg);
  return d;
}

TEST(ConditionRequests, EmptyConditionIsALimitOf1000AndNothingElse) {
  DecodedNetem d = Netem(nlohmann::json::object());
  EXPECT_EQ(d.kind, "netem");
  // Handles are hexadecimal with the major number in the upper 16 bits: 100: is 0x0100 shifted up,
  // and 10:10 is 0x0010 twice.
  EXPECT_EQ(d.handle, 0x01000000u);  // 100:
  EXPECT_EQ(d.parent, 0x00100010u);  // 10:10
  EXPECT_EQ(d.q.limit, 1000u);
  EXPECT_EQ(d.q.latency, 0u);
  EXPECT_EQ(d.q.jitter, 0u);
  EXPECT_EQ(d.q.loss, 0u);
  EXPECT_EQ(d.q.gap, 0u);
  EXPECT_EQ(d.q.duplicate, 0u);
  // No correlation, reordering or corruption was asked for, so these attributes must be missing,
  // not present with zeros.
  EXPECT_FALSE(d.corr);
  EXPECT_FALSE(d.reorder);
  EXPECT_FALSE(d.corrupt);
}

TEST(ConditionRequests, NetemFollowsItsConventions) {
  // The machine's own scheduler clock, read here independently of the code under test.
  std::ifstream in("/proc/net/psched");
  std::uint32_t t2us = 0, us2t = 0, res = 0;
  in >> std::hex >> t2us >> us2t >> res;
  // Guards the division below and also catches a file that could not be read.
  ASSERT_GT(us2t, 0u);
  // Scheduler ticks per microsecond. If the file starts 000003e8 00000040 000f4240, this is 1000 /
  // 64 * 1 = 15.625, and a latency of 100 ms becomes 1562500 ticks.
  const double tickUs = static_cast<double>(t2us) / us2t * (res / 1e6);

  DecodedNetem loss = Netem({{"loss", 100}});
  // Percentages are scaled to 32 bits. 100 gives 4294967295, the largest value that fits, and 50
  // gives 2147483648.
  EXPECT_EQ(loss.q.loss, 4294967295u);
  EXPECT_FALSE(loss.corr);
  DecodedNetem half = Netem({{"loss", 50}, {"loss_corr", 25}});
  EXPECT_EQ(half.q.loss, 2147483648u);
  ASSERT_TRUE(half.corr);
  EXPECT_EQ(half.corr->loss_corr, 1073741824u);
  // One structure carries the delay, loss and duplicate correlations, so those not requested are
  // sent as 0 next to the one that was.
  EXPECT_EQ(half.corr->delay_corr, 0u);
  EXPECT_EQ(half.corr->dup_corr, 0u);

  DecodedNetem reorder = Netem({{"reorder_prob", 25}});
  // A reorder probability without a gap gets a gap of 1; a gap given in the request is kept, as
  // the 5 below shows.
  EXPECT_EQ(reorder.q.gap, 1u);
  ASSERT_TRUE(reorder.reorder);
  EXPECT_EQ(reorder.reorder->probability, 1073741824u);
  EXPECT_EQ(Netem({{"reorder_prob", 25}, {"gap", 5}}).q.gap, 5u);

  DecodedNetem jitterOnly = Netem({{"jitter", 10}, {"delay_corr", 30}});
  // Jitter counts only together with a latency. Alone it is dropped, and its correlation goes with
  // it.
  EXPECT_EQ(jitterOnly.q.jitter, 0u);
  EXPECT_FALSE(jitterOnly.corr);

  DecodedNetem delay = Netem({{"latency", 100}, {"jitter", 10}, {"delay_corr", 30}});
  EXPECT_EQ(delay.q.latency, static_cast<std::uint32_t>(std::llround(100000 * tickUs)));
  EXPECT_EQ(delay.q.jitter, static_cast<std::uint32_t>(std::llround(10000 * tickUs)));
  ASSERT_TRUE(delay.corr);
  EXPECT_EQ(delay.corr->delay_corr, PercentToFraction(30));
  // Latency without jitter: no delay correlation.
  EXPECT_FALSE(Netem({{"latency", 100}, {"delay_corr", 30}}).corr);

  // Each correlation only with its base value.
  EXPECT_FALSE(Netem({{"loss_corr", 20}, {"duplicate_corr", 20}, {"reorder_corr", 20}, {"corrupt_corr", 20}}).corr);
  DecodedNetem dup = Netem({{"duplicate", 10}, {"duplicate_corr", 20}, {"corrupt_prob", 5}, {"corrupt_corr", 1}});
  ASSERT_TRUE(dup.corr);
  EXPECT_EQ(dup.corr->dup_corr, PercentToFraction(20));
  EXPECT_EQ(dup.corr->loss_corr, 0u);
  // The corruption correlation travels in the corrupt attribute beside its probability, not in the
  // structure shared by the other three.
  ASSERT_TRUE(dup.corrupt);
  EXPECT_EQ(dup.corrupt->probability, PercentToFraction(5));
  EXPECT_EQ(dup.corrupt->correlation, PercentToFraction(1));
  EXPECT_EQ(Netem({{"limit", 20}}).q.limit, 20u);
}

// TCA_HTB_PARMS / TCA_HTB_INIT of a built HTB request.
template <class T>
T HtbOption(nl_msg* msg, int type) {
  nlmsghdr* h = nlmsg_hdr(msg);
  nlattr* tb[TCA_MAX + 1] = {};
  EXPECT_EQ(nlmsg_parse(h, sizeof(tcmsg), tb, TCA_MAX, nullptr), 0);
  // Zero-filled, so a missing attribute reads as zeros and fails the comparisons in the test.
  T out{};
  if (!tb[TCA_OPTIONS]) return out;
  nlattr* ht[TCA_HTB_MAX + 1] = {};
  // Unlike netem, HTB uses an ordinary nest with no bare structure in front.
  nla_parse_nested(ht, TCA_HTB_MAX, tb[TCA_OPTIONS], nullptr);
  if (ht[type]) std::memcpy(&out, nla_data(ht[type]), sizeof out);
  return out;
}

TEST(ConditionRequests, HtbRatesAndDefaults) {
  HtbRequests empty;
  // The builder returns an error or nothing, so false means that the requests were built.
  ASSERT_FALSE(BuildHtbRequests(3, TrafficControl{}, empty));
  auto glob = HtbOption<tc_htb_glob>(empty.qdisc, TCA_HTB_INIT);
  EXPECT_EQ(glob.version, 3u);
  EXPECT_EQ(glob.rate2quantum, 10u);
  // The minor number of class 10:10: traffic that no filter classifies goes to the rate class.
  EXPECT_EQ(glob.defcls, 0x10u);
  EXPECT_EQ(glob.debug, 0u);
  auto parent = HtbOption<tc_htb_opt>(empty.parentClass, TCA_HTB_PARMS);
  auto leaf = HtbOption<tc_htb_opt>(empty.rateClass, TCA_HTB_PARMS);
  EXPECT_EQ(parent.rate.rate, 1250000000u);  // 10 Gbit/s in bytes
  EXPECT_EQ(leaf.rate.rate, 1250000000u);
  // With ceil equal to rate the class cannot borrow beyond its own limit.
  EXPECT_EQ(leaf.ceil.rate, leaf.rate.rate);

  HtbRequests slow;
  ASSERT_FALSE(BuildHtbRequests(3, TrafficControl::FromJson({{"bandwidth", 1000}}), slow));
  auto one = HtbOption<tc_htb_opt>(slow.rateClass, TCA_HTB_PARMS);
  // The kernel structure holds bytes per second: 1000 kbit/s is 125000, and times 8 gives 1000000
  // bits.
  EXPECT_EQ(one.rate.rate * 8, 1000000u);
  EXPECT_EQ(one.ceil.rate, one.rate.rate);
  // The default burst: more than the 1600 bytes alone take at this rate, and the same for ceil.
  EXPECT_GT(one.buffer, 0u);
  EXPECT_EQ(one.cbuffer, one.buffer);
}

TEST(ConditionRecord, FourteenKeysInOrderAndDeviceNames) {
  // The unknown key "name" is ignored by FromJson and must not show up among the 14 keys.
  auto j = TrafficControl::FromJson({{"latency", 5}, {"loss", 1.5}, {"reorder_prob", 0.1}, {"name", "x"}}).toJson();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bandwidth", "latency", "delay_corr", "limit", "loss", "loss_corr", "gap",
                                            "duplicate", "duplicate_corr", "jitter", "reorder_prob", "reorder_corr",
                                            "corrupt_prob", "corrupt_corr"}));
  EXPECT_EQ(j["latency"], 5);
  EXPECT_EQ(j["loss"], 1.5);
  // The value has to print in its short form, 0.1, and not with padded decimals.
  EXPECT_EQ(j.dump().find("0.100000"), std::string::npos) << j.dump();
  EXPECT_EQ(j["reorder_prob"], 0.1);
  EXPECT_EQ(ConditionDeviceName("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", 0), "tc0f1e2d3c-4b-0");
  // "tc", the first 11 characters of the id, a dash and the end number make 15, the longest
  // interface name Linux accepts.
  EXPECT_EQ(ConditionDeviceName("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", 1).size(), 15u);
}

}  // namespace
}  // namespace pkg::fabric
