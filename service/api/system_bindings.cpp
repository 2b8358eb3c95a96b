/*
 * Answers key, capture, system and diagnostics requests by handing them to the frontdesk. Each
 * handler is a coroutine that takes its arguments from the `Call` (path, query, body, session,
 * user), calls one frontdesk operation and returns the result as a Dict. Operations with no result
 * to pass on answer with an empty Dict. What the handlers check themselves, such as a line number
 * or a part name, is refused with HttpError.
 */
#include "service/api/system_bindings.h"

#include <algorithm>
#include <charconv>

#include "frontdesk/frontdesk.h"
#include "orvek_core/controller/models.h"
#include "service/api/api_error.h"

namespace service::api::bindings {

namespace {

bool show_all_asked(const Call& c) { return c.query_or("show_all", false).get<bool>(); }

// The part the path names, checked against the parts there are; none for the whole.
std::optional<std::string> diagnostics_part(const Call& c) {
  auto it = c.path.find("diag_key");
  // Lets one handler serve a path with `diag_key` and one without it.
  if (it == c.path.end()) return std::nullopt;
  const auto& parts = frontdesk::Frontdesk::diagnostics_parts();
  if (std::find(parts.begin(), parts.end(), it->second) == parts.end()) {
    std::string known;
    for (auto p : parts) known += (known.empty() ? "" : ", ") + std::string(p);
    throw HttpError(404, "No diagnostics part named " + it->second + " (parts: " + known + ")");
  }
  return it->second;
}

}  // namespace

Awaitable<Dict> all_console_keys(Call& c) {
  co_return co_await c.frontdesk->get_all_console_keys(c.session, c.user_id, show_all_asked(c));
}

Awaitable<Dict> all_vnc_keys(Call& c) {
  co_return co_await c.frontdesk->get_all_vnc_keys(c.session, c.user_id, show_all_asked(c));
}

// `line` must already be in the query: unlike `show_all`, it has no default here.
Awaitable<Dict> node_console_key(Call& c) {
  co_return Dict(co_await c.frontdesk->get_node_console_key(c.session, c.path_param("lab_id"), c.path_param("node_id"),
                                                            c.query.at("line").get<std::int64_t>(), c.user_id));
}

Awaitable<Dict> node_vnc_key(Call& c) {
  const std::string node_id = c.path_param("node_id");
  auto key = co_await c.frontdesk->get_node_vnc_key(c.session, c.path_param("lab_id"), node_id, c.user_id);
  // Clients decode a JSON string: a node without a screen is "not found", never a null key.
  if (!key) throw HttpError(404, "Node " + node_id + " has no screen key");
  co_return Dict(*key);
}

// The serial line is a path segment: a number 0..7, as the desktop tool and the web page ask.
Awaitable<Dict> node_console_log(Call& c) {
  const std::string& text = c.path_param("line");
  std::int64_t line = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), line);
  // Each test catches something else: `ec` an empty text, a non-number or an overflow, `end`
  // trailing characters as in "3x", and the range "-1" or "8", which parse well.
  if (ec != std::errc() || end != text.data() + text.size() || line < 0 || line > 7)
    throw HttpError(400, "path line: expected a serial line number 0 to 7");
  co_return Dict(co_await c.frontdesk->get_node_console_log(c.session, c.path_param("lab_id"), c.path_param("node_id"),
                                                            line, c.query.at("lines").get<std::int64_t>(), c.user_id));
}

Awaitable<Dict> link_capture_key(Call& c) {
  co_return Dict(
      co_await c.frontdesk->get_link_capture_key(c.session, c.path_param("lab_id"), c.path_param("link_id"), c.user_id));
}

// The defaults cover absent keys only: a key present with a null or another wrong type makes
// `value` throw.
Awaitable<Dict> start_link_capture(Call& c) {
  // Absent keys take the operation's defaults: no filter, no limits.
  co_await c.frontdesk->start_lab_link_capture(c.session, c.path_param("lab_id"), c.path_param("link_id"), c.user_id,
                                               c.body.value("bpfilter", std::string()),
                                               c.body.value("maxpackets", std::int64_t{0}),
                                               c.body.value("maxtime", std::int64_t{0}));
  co_return Dict();
}

Awaitable<Dict> stop_link_capture(Call& c) {
  co_await c.frontdesk->stop_lab_link_capture(c.session, c.path_param("lab_id"), c.path_param("link_id"), c.user_id);
  co_return Dict();
}

// Nothing is awaited, as the frontdesk answers directly, yet it stays a coroutine to share the
// handlers' signature. Neither session nor user is passed on.
Awaitable<Dict> system_information(Call& c) { co_return c.frontdesk->get_system_information(); }

Awaitable<Dict> system_upgradeable(Call& c) { co_return co_await c.frontdesk->get_system_upgradeable(); }

Awaitable<Dict> telemetry_events(Call& c) { co_return co_await c.frontdesk->get_telemetry_events(c.session, c.user_id); }

Awaitable<Dict> diagnostic_event_data(Call& c) {
  co_return co_await c.frontdesk->get_diagnostic_event_data(c.session, c.user_id);
}

Awaitable<Dict> simplified_node_definitions(Call& c) {
  co_return co_await c.frontdesk->get_ui_transformed_node_definitions(c.session, c.user_id);
}

// The archive's JSON text goes to the reply as it is written, lab by lab.
Awaitable<Dict> system_archive(Call& c) {
  co_await c.frontdesk->system_archive_text(c.session, c.user_id, c.write);
  // The archive has already gone out through `c.write`, so nothing is left to return.
  co_return Dict();
}

Awaitable<Dict> system_stats(Call& c) {
  // The operation returns a typed result, which `asdict` turns into the reply.
  co_return (co_await c.frontdesk->get_system_stats(c.session, c.user_id)).asdict();
}

Awaitable<Dict> system_health(Call& c) { co_return co_await c.frontdesk->system_health(c.session, c.user_id); }

Awaitable<Dict> diagnostics(Call& c) {
  // The part is an argument of the call, so an unknown name ends in 404 before any diagnostics are
  // asked for.
  co_return co_await c.frontdesk->get_diagnostics(c.session, c.user_id, diagnostics_part(c));
}

Awaitable<Dict> internal_diagnostics(Call& c) {
  // Passes no user even if the call carries one; the part name is checked just as for users.
  co_return co_await c.frontdesk->get_diagnostics(c.session, std::nullopt, diagnostics_part(c));
}

Awaitable<Dict> submit_feedback(Call& c) {
  // Moves the body out of the call, so `c.body` must not be read after this.
  co_await c.frontdesk->submit_feedback(c.session, std::move(c.body), c.user_id);
  co_return Dict();
}

}  // namespace service::api::bindings
