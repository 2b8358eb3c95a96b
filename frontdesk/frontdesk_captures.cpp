// What pktsplit asks of the controller about stored captures, and the heartbeat tick's way in.
// A capture key stands for its link; the right checked is the capture right on that link's lab.
#include "frontdesk/frontdesk.h"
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

}  // namespace frontdesk
