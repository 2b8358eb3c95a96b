#pragma once
// Bindings of the key, capture, system, archive and feedback routes (routes.cpp holds the table
// that names them).
#include "service/api/route_table.h"

namespace service::api::bindings {

Awaitable<Dict> all_console_keys(Call& c);
Awaitable<Dict> all_vnc_keys(Call& c);
Awaitable<Dict> node_console_key(Call& c);
Awaitable<Dict> node_vnc_key(Call& c);
Awaitable<Dict> node_console_log(Call& c);
Awaitable<Dict> link_capture_key(Call& c);
Awaitable<Dict> start_link_capture(Call& c);
Awaitable<Dict> stop_link_capture(Call& c);
Awaitable<Dict> system_information(Call& c);
Awaitable<Dict> system_upgradeable(Call& c);
Awaitable<Dict> telemetry_events(Call& c);
Awaitable<Dict> diagnostic_event_data(Call& c);
Awaitable<Dict> simplified_node_definitions(Call& c);
Awaitable<Dict> system_archive(Call& c);
Awaitable<Dict> submit_feedback(Call& c);
// Statistics, health and diagnostics of the whole system.
Awaitable<Dict> system_stats(Call& c);
Awaitable<Dict> system_health(Call& c);
// The user's diagnostics (DIAGNOSTICS right), whole or the part {diag_key} names; a name of no
// part is 404.
Awaitable<Dict> diagnostics(Call& c);
// The same for the system's own daemons on the internal paths: asked without a user.
Awaitable<Dict> internal_diagnostics(Call& c);

}  // namespace service::api::bindings
