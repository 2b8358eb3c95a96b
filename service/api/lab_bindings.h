/*
 * Each function declared here turns one Call into one awaited Frontdesk operation and returns the
 * Dict to reply with, except that get_lab_topology returns an empty Dict and leaves its document
 * to the call's render function.
 */
#pragma once
// Bindings of the lab routes (routes.cpp holds the table that names them).
#include "service/api/route_table.h"

namespace service::api::bindings {

Awaitable<Dict> get_lab_list(Call& c);
Awaitable<Dict> populate_lab_tiles(Call& c);
Awaitable<Dict> get_lab_tile(Call& c);
Awaitable<Dict> get_lab_info(Call& c);
Awaitable<Dict> get_lab_topology(Call& c);
Awaitable<Dict> create_new_lab(Call& c);
Awaitable<Dict> get_lab_state(Call& c);
Awaitable<Dict> get_lab_element_state(Call& c);
Awaitable<Dict> get_simulation_stats(Call& c);
Awaitable<Dict> start_lab(Call& c);
Awaitable<Dict> stop_lab(Call& c);
Awaitable<Dict> wipe_lab(Call& c);
Awaitable<Dict> bootstrap_lab(Call& c);
Awaitable<Dict> update_lab(Call& c);
Awaitable<Dict> remove_lab(Call& c);

}  // namespace service::api::bindings
