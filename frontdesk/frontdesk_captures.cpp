// What pktsplit asks of the controller about stored captures, and the heartbeat tick's way in.
// A capture key stands for its link; the right checked is the capture right on that link's lab.
#include "frontdesk/frontdesk.h"
#include "frontdesk/capture_filter.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/system_admin/user_roles.h"

namespace frontdesk {

Awaitable<void> Frontdesk::pcap_auth_check(Session& session, std::optional<std::string> user_id,
                                           std::string link_capture_key) {
  // The lab comes from the key, never from the caller: a key of another lab cannot borrow the
  // caller's rights on their own lab.
  auto link = oc::controller::lab_utils::get_link_by_capture_key(session, link_capture_key);
  co_await _user_role_manager()->check_lab_permission(session, user_id, link->lab_id(),
                                                      oc::system_admin::LabRoles::CAPTURE);
}

Awaitable<void> Frontdesk::stop_pcap(Session& session, std::string link_capture_key) {
  auto link = oc::controller::lab_utils::get_link_by_capture_key(session, link_capture_key);
  co_await core_controller->stop_link_capture(session, link->id());
}

Awaitable<void> Frontdesk::heartbeat(Session& session, std::int64_t count) {
  co_await central_admin_manager->propagate_heartbeat(session, count);
}


// ---- users' captures of links -------------------------------------------------------------------
// The filter and the two limits go on to the compute host's capture tap, and from there to the
// packet filter compiler: they are checked here so that a bad value is the caller's 400 naming
// the field, not a host failure after the link's capture state has moved.

namespace {

void check_capture_filter(const std::string& bpfilter) {
  if (bpfilter.size() > Frontdesk::kMaxBpfilterBytes)
    throw oc::common::ValueError("bpfilter: longer than " + std::to_string(Frontdesk::kMaxBpfilterBytes) + " bytes");
  if (bpfilter.empty()) return;
  if (auto fault = compile_capture_filter(bpfilter)) throw oc::common::ValueError("bpfilter: " + *fault);
}

void check_capture_limit(std::string_view name, std::int64_t value) {
  if (value < 0 || value > Frontdesk::kMaxCaptureLimit)
    throw oc::common::ValueError(std::string(name) + ": must be between 0 and " +
                                 std::to_string(Frontdesk::kMaxCaptureLimit));
}

}  // namespace

Awaitable<std::string> Frontdesk::get_link_capture_key(Session& session, std::string lab_id, std::string link_id,
                                                       std::optional<std::string> user_id) {
  // Built before the co_await: GCC 12 copies an aggregate made inside one bytewise.
  oc::system_admin::LabElement element{"link_id", link_id};
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, oc::system_admin::LabRoles::CAPTURE, element);
  auto link = oc::controller::lab_utils::get_link(session, link_id);
  co_return link->link_capture_key().value_or("");
}

Awaitable<void> Frontdesk::start_lab_link_capture(Session& session, std::string lab_id, std::string link_id,
                                                  std::optional<std::string> user_id, std::string bpfilter,
                                                  std::int64_t maxpackets, std::int64_t maxtime) {
  // Built before the co_await: GCC 12 copies an aggregate made inside one bytewise.
  oc::system_admin::LabElement element{"link_id", link_id};
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, oc::system_admin::LabRoles::CAPTURE, element);
  check_capture_filter(bpfilter);
  check_capture_limit("maxpackets", maxpackets);
  check_capture_limit("maxtime", maxtime);
  co_await core_controller->start_link_capture(session, link_id, std::move(bpfilter), maxpackets, maxtime);
}

Awaitable<void> Frontdesk::stop_lab_link_capture(Session& session, std::string lab_id, std::string link_id,
                                                 std::optional<std::string> user_id) {
  // Built before the co_await: GCC 12 copies an aggregate made inside one bytewise.
  oc::system_admin::LabElement element{"link_id", link_id};
  co_await _user_role_manager()->check_lab_permission(session, user_id, lab_id, oc::system_admin::LabRoles::CAPTURE, element);
  co_await core_controller->stop_link_capture(session, link_id);
}

}  // namespace frontdesk
