// Packet captures of a running link and the link's conditions, both carried by the compute host
// of the link's first end.
#include <algorithm>
#include <cctype>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/api_request.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/logger.h"

namespace orvek_core::controller {

namespace {

// The truth value the host's capture status is read by: none, false, zero and empty texts,
// lists and dictionaries are false.
bool capture_status_is_true(const Dict& status) {
  // Null is tested first because it stands for a host that reports nothing. For the other kinds,
  // 0, "" and {} mean no capture, while 1, "running" and a dictionary with one entry mean that one
  // is active.
  if (status.is_null()) return false;
  if (status.is_boolean()) return status.get<bool>();
  if (status.is_number()) return status != 0;
  if (status.is_string() || status.is_object() || status.is_array()) return !status.empty();
  return true;
}

// Accepts exactly the 8-4-4-4-12 layout: 36 characters with dashes at offsets 8, 13, 18 and 23 and
// hexadecimal digits of either case elsewhere. Slashes, dots and percent signs therefore cannot
// get into the URL path built from the key.
bool capture_key_is_uuid(const std::string& key) {
  if (key.size() != 36) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters: isxdigit is undefined for a negative value other than EOF, which a plain
    // char above 0x7f can be.
    if (dash ? key[i] != '-' : !std::isxdigit(static_cast<unsigned char>(key[i]))) return false;
  }
  return true;
}

// Runs before the link is looked up or a host is called, so bad input changes nothing. A filter of
// exactly kMaxBpfilterBytes passes, as do an empty filter and zero for either limit.
void check_capture_parameters(const std::string& bpfilter, std::int64_t maxpackets,
                              std::int64_t maxtime) {
  if (bpfilter.size() > CoreController::kMaxBpfilterBytes)
    throw common::ValueError("Capture filter is longer than " +
                             std::to_string(CoreController::kMaxBpfilterBytes) + " bytes");
  // Tabs and line breaks are refused too, being below 0x20. Taking each byte as unsigned lets the
  // bytes of UTF-8 text, 0x80 and above, pass instead of reading as negative and so as control
  // characters.
  if (std::any_of(bpfilter.begin(), bpfilter.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    throw common::ValueError("Capture filter contains a control character");
  if (maxpackets < 0) throw common::ValueError("maxpackets must not be negative");
  if (maxtime < 0) throw common::ValueError("maxtime must not be negative");
}

// Captures and conditions go to one host only, the first in the list. Null means that the list is
// empty or that its first entry is null, and callers that allow this hand it to helpers that
// check.
std::shared_ptr<orvek_drivers::BaseLldAccessor> first_host(const LinkComputes& computes) {
  return computes.empty() ? nullptr : computes.front();
}

}  // namespace

// ---- captures ----------------------------------------------------------------------------------

Awaitable<void> CoreController::start_link_capture(Session& session, const std::string& link_id,
                                                   std::string bpfilter, std::int64_t maxpackets,
                                                   std::int64_t maxtime) {
  check_capture_parameters(bpfilter, maxpackets, maxtime);
  if (!_is_link_started(link_id)) {
    core_log().warning("Unable to start link capture for unstarted link %s", link_id);
    throw common::LinkNotRunning();
  }
  auto link = lab_utils::get_link(session, link_id);
  auto compute = first_host(_get_computes_for_link(*link, true, true));
  // The host is asked, since the controller keeps no capture flag of its own here.
  const Dict status = co_await compute->status_link_capture(link->id());
  if (capture_status_is_true(status)) throw common::LinkCaptureAlreadyRunning();
  const std::string key = link->link_capture_key().value_or("");
  // The capture has to run before the multiplexer is started for its key; if the second step
  // fails, the first is undone below.
  co_await compute->start_link_capture(link->id(), key, bpfilter, maxpackets, maxtime);
  // Kept outside the handler because undoing the capture needs an await, which a catch block
  // cannot contain.
  std::exception_ptr failure;
  try {
    co_await compute->start_link_pcapmux(key);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A cancellation goes straight to the caller without the cleanup call to the host.
    common::rethrow_if_cancellation(failure);
    // A capture left running on the host without its stream would make every later start
    // "already running"; the multiplexer's failure is what the caller gets either way.
    co_await common::guarded(compute->stop_link_capture(link->id()),
                             [&](const std::exception& e) {
                               core_log().error("Unable to stop link capture for link %s: (%s) %s",
                                                link->id(), common::py_exception_name(e), e);
                             });
    std::rethrow_exception(failure);
  }
  // Sent only when both host steps have succeeded, so listeners are not told of a capture that was
  // rolled back.
  _emit(common::PcapEvent(common::PcapEventTypes::START, link->lab_id(), link->id(), key));
  _emit_pcap_telemetry_event(*link, bpfilter, maxpackets, maxtime);
}

// Unlike start and status, a link that is not started is no error here: there is nothing to stop,
// so the call returns quietly.
Awaitable<void> CoreController::stop_link_capture(Session& session, const std::string& link_id) {
  if (!_is_link_started(link_id)) co_return;
  auto link = lab_utils::get_link(session, link_id);
  auto compute = first_host(_get_computes_for_link(*link, false, true));
  co_await _stop_link_capture(*link, std::move(compute));
}

Awaitable<Dict> CoreController::status_link_capture(Session& session, const std::string& link_id) {
  if (!_is_link_started(link_id)) {
    core_log().warning("Unable to get link capture status for unstarted link %s", link_id);
    throw common::LinkNotRunning();
  }
  auto link = lab_utils::get_link(session, link_id);
  auto compute = first_host(_get_computes_for_link(*link, true, true));
  co_return co_await compute->status_link_capture(link->id());
}

// Undoes start_link_capture in reverse: first the multiplexer, which is addressed by the capture
// key, then the capture itself, addressed by link id. An exception from any step leaves before the
// STOP event, so the event stands for a completed stop. With delete_ set, that includes the delete
// request.
Awaitable<void> CoreController::_stop_link_capture(
    const models::Link& link, std::shared_ptr<orvek_drivers::BaseLldAccessor> compute,
    bool delete_) {
  if (!compute) {
    core_log().warning("Unable to stop link capture for link %s: compute host unavailable",
                       link.id());
    co_return;
  }
  // A link without a key yields an empty text, which the UUID test below refuses before a delete
  // request is built.
  const std::string key = link.link_capture_key().value_or("");
  co_await compute->stop_link_pcapmux(key);
  co_await compute->stop_link_capture(link.id());
  if (delete_) {
    // The key becomes part of a URL path: only the form this controller makes is sent.
    if (!capture_key_is_uuid(key))
      throw common::ValueError("Link " + link.id() + " has no valid capture key");
    std::string url = _pktsplit_url + "/api/internal/pcap/" + key;
    co_await api_request(_session, "delete", std::move(url), true, _pktsplit_timeout);
  }
  _emit(common::PcapEvent(common::PcapEventTypes::STOP, link.lab_id(), link.id(), key));
}

// ---- conditions --------------------------------------------------------------------------------

Awaitable<void> CoreController::_set_or_delete_link_condition(
    const std::string& link_id, std::shared_ptr<orvek_drivers::BaseLldAccessor> compute,
    const Dict& data) {
  // Works on a copy, so taking "enabled" out leaves the caller's data whole; set_link_condition
  // stores that data with the flag afterwards. Anything but a dictionary counts as empty.
  Dict conditioning = data.is_object() ? data : Dict::object();
  // A condition without the flag is in force. The flag only picks the branch and is not sent:
  // {"enabled": true, "loss": 5} sends {"loss": 5}, and {"enabled": false, "loss": 5} deletes the
  // condition on the host.
  bool enabled = true;
  if (auto it = conditioning.find("enabled"); it != conditioning.end()) {
    if (it->is_boolean()) {
      enabled = it->get<bool>();
    } else {
      // A stored or imported value that is no boolean must not put a condition in force by
      // accident ("false" is a true text); it reads as off.
      core_log().warning("Link %s condition has an \"enabled\" value that is no boolean; taken as false",
                         link_id);
      enabled = false;
    }
    conditioning.erase("enabled");
  }
  if (enabled)
    co_await _set_link_condition(link_id, std::move(compute), std::move(conditioning));
  else
    co_await _delete_link_condition(link_id, std::move(compute));
}

// An unstarted link or a missing host is logged and skipped, not raised. _start_link applies the
// stored condition when the link next starts.
Awaitable<void> CoreController::_set_link_condition(
    const std::string& link_id, std::shared_ptr<orvek_drivers::BaseLldAccessor> compute,
    Dict data) {
  if (!_is_link_started(link_id)) {
    core_log().debug("Unable to set link condition for unstarted link %s", link_id);
    co_return;
  }
  if (!compute) {
    core_log().warning("Unable to set link condition for link %s: compute unavailable", link_id);
    co_return;
  }
  co_await compute->set_link_condition(link_id, std::move(data));
}

Awaitable<void> CoreController::_delete_link_condition(
    const std::string& link_id, std::shared_ptr<orvek_drivers::BaseLldAccessor> compute) {
  if (!_is_link_started(link_id)) {
    core_log().debug("Unable to delete link condition for unstarted link %s", link_id);
    co_return;
  }
  if (!compute) {
    core_log().warning("Unable to delete link condition for link %s: compute host unavailable",
                       link_id);
    co_return;
  }
  co_await compute->delete_link_condition(link_id);
}

Awaitable<Dict> CoreController::_get_link_condition(
    const std::string& link_id, std::shared_ptr<orvek_drivers::BaseLldAccessor> compute) {
  if (!_is_link_started(link_id)) {
    core_log().debug("Unable to get link condition for unstarted link %s", link_id);
    // An empty dictionary stands for no condition in force, so a caller need not tell a stopped
    // link from an unreachable host.
    co_return Dict::object();
  }
  if (!compute) {
    core_log().warning("Unable to get link condition for link %s: compute host unavailable",
                       link_id);
    co_return Dict::object();
  }
  co_return co_await compute->get_link_condition(link_id);
}

Awaitable<Dict> CoreController::get_link_condition(Session& session, const std::string& link_id,
                                                   bool operational) {
  Dict reply = Dict::object();
  auto link = lab_utils::get_link(session, link_id);
  const Dict stored = link->get_conditioning();
  // The stored entries are copied to the top level and the host's live view goes under
  // "operational", so a stored entry of that name is replaced when the live view is asked for.
  for (const auto& [key, value] : stored.items()) reply[key] = value;
  if (operational) {
    auto compute = first_host(_get_computes_for_link(*link, false, true));
    reply["operational"] = co_await _get_link_condition(link->id(), std::move(compute));
  }
  co_return reply;
}

Awaitable<Dict> CoreController::set_link_condition(Session& session, const std::string& link_id,
                                                   const Dict& data, bool operational) {
  if (!data.is_object()) throw common::ValueError("Link condition must be a dictionary");
  // Stricter than _set_or_delete_link_condition, which has to cope with values already stored and
  // reads a non-boolean as off.
  if (auto it = data.find("enabled"); it != data.end() && !it->is_boolean())
    throw common::ValueError("Link condition \"enabled\" must be true or false");
  auto link = lab_utils::get_link(session, link_id);
  Dict merged = link->get_conditioning();
  // Only the top-level keys given are changed: {"loss": 5, "delay": 10} updated with {"loss": 7}
  // gives {"loss": 7, "delay": 10}. A key cannot be removed this way. The size limit is tested on
  // the merged result, since many small updates could add up.
  merged.update(data);
  // Kept in the database and sent with every start of the link.
  if (merged.dump(-1, ' ', false, Dict::error_handler_t::replace).size() > kMaxConditioningBytes)
    throw common::ValueError("Link condition is larger than " +
                             std::to_string(kMaxConditioningBytes) + " bytes");
  auto compute = first_host(_get_computes_for_link(*link, false, true));
  // The host comes before the database: if it refuses the condition, the exception leaves the
  // stored one unchanged. Without a host the condition is only stored.
  if (compute) co_await _set_or_delete_link_condition(link->id(), compute, merged);
  link->set_conditioning(merged);
  _emit(common::LinkConditionEvent(link->lab_id(), link->id(), merged));
  co_return co_await get_link_condition(session, link_id, operational);
}

Awaitable<void> CoreController::delete_link_condition(Session& session, const std::string& link_id) {
  auto link = lab_utils::get_link(session, link_id);
  auto compute = first_host(_get_computes_for_link(*link, false, true));
  // An exception from the host ends the call here, with the stored condition kept and no event
  // sent. An unstarted link or a missing host does not stop the removal.
  co_await _delete_link_condition(link->id(), std::move(compute));
  _emit(common::LinkConditionEvent(link->lab_id(), link->id(), Dict::object()));
  link->set_conditioning(Dict());
}

}  // namespace orvek_core::controller
