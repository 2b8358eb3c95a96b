/*
 * Turns a lab request into one awaited Frontdesk operation: the session, the acting user and,
 * where the path names one, the lab id go in, and the Dict that comes back is the reply.
 * Operations that give nothing back answer with an empty Dict once they have finished. The
 * topology differs: its awaited step only takes a copy, and the document is built later by the
 * function left in the call's render.
 */
#include "service/api/lab_bindings.h"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "frontdesk/frontdesk.h"

namespace service::api::bindings {

namespace {

// A lab made without a title is named after the moment it was made (UTC).
std::string lab_default_title() { return fmt::format("Lab at {:%a %H:%M}", fmt::gmtime(std::time(nullptr))); }

}  // namespace

Awaitable<Dict> get_lab_list(Call& c) {
  const bool show_all = c.query_or("show_all", false).get<bool>();
  co_return co_await c.frontdesk->get_lab_list(c.session, c.user_id, show_all);
}

Awaitable<Dict> populate_lab_tiles(Call& c) { co_return co_await c.frontdesk->populate_lab_tiles(c.session, c.user_id); }

Awaitable<Dict> get_lab_tile(Call& c) {
  co_return co_await c.frontdesk->get_lab_tile(c.session, c.path_param("lab_id"), c.user_id);
}

Awaitable<Dict> get_lab_info(Call& c) {
  co_return co_await c.frontdesk->get_lab_info(c.session, c.path_param("lab_id"), c.user_id);
}

// The largest reply of the API: the document is moved, never copied, on its way to the writer.
Awaitable<Dict> get_lab_topology(Call& c) {
  // Stays empty when the parameter is absent, so the Frontdesk receives a missing choice as
  // something other than an explicit false.
  std::optional<bool> exclude;
  if (auto it = c.query.find("exclude_configurations"); it != c.query.end()) exclude = it->second.get<bool>();
  // A lab's topology grows with the lab: its nodes are copied here, built and written off the loop.
  auto copy = co_await c.frontdesk->copy_lab_topology(c.session, c.path_param("lab_id"), c.user_id, exclude);
  // The closure owns the copy and captures neither the call nor the session. It is mutable because
  // it moves the copy out, so it can give the text only once.
  c.render = [copy = std::move(copy)]() mutable { return json_reply_text(std::move(copy).dict()); };
  co_return Dict();
}

Awaitable<Dict> create_new_lab(Call& c) {
  std::string title;
  if (auto it = c.query.find("title"); it != c.query.end()) title = it->second.get<std::string>();
  // An absent title and an empty one end the same way: "?title=" gives an empty string and is
  // replaced too, for example by "Lab at Mon 14:05".
  if (title.empty()) title = lab_default_title();
  // The body is moved from here, so nothing may read c.body afterwards.
  co_return co_await c.frontdesk->create_new_lab(c.session, std::move(title), c.user_id, std::move(c.body));
}

Awaitable<Dict> get_lab_state(Call& c) {
  co_return Dict(co_await c.frontdesk->get_lab_state(c.session, c.path_param("lab_id"), c.user_id));
}

Awaitable<Dict> get_lab_element_state(Call& c) {
  co_return co_await c.frontdesk->get_lab_element_state(c.session, c.path_param("lab_id"), c.user_id);
}

Awaitable<Dict> get_simulation_stats(Call& c) {
  co_return co_await c.frontdesk->get_simulation_stats(c.session, c.path_param("lab_id"), c.user_id);
}

Awaitable<Dict> start_lab(Call& c) {
  co_await c.frontdesk->allocate_and_start_lab(c.session, c.path_param("lab_id"), c.user_id);
  co_return Dict();
}

Awaitable<Dict> stop_lab(Call& c) {
  co_await c.frontdesk->stop_lab(c.session, c.path_param("lab_id"), c.user_id);
  co_return Dict();
}

Awaitable<Dict> wipe_lab(Call& c) {
  co_await c.frontdesk->wipe_lab(c.session, c.path_param("lab_id"), c.user_id);
  co_return Dict();
}

Awaitable<Dict> bootstrap_lab(Call& c) {
  co_await c.frontdesk->bootstrap_lab(c.session, c.path_param("lab_id"), c.user_id);
  co_return Dict();
}

Awaitable<Dict> update_lab(Call& c) {
  co_return co_await c.frontdesk->update_lab(c.session, c.path_param("lab_id"), c.user_id, std::move(c.body));
}

Awaitable<Dict> remove_lab(Call& c) {
  co_await c.frontdesk->remove_lab(c.session, c.path_param("lab_id"), c.user_id);
  co_return Dict();
}

}  // namespace service::api::bindings
