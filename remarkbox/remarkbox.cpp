/*
 * Turns a feedback dictionary into one HTTPS POST of a message card and reports the outcome as an
 * event. The constructor puts options, event transmitter and HTTP client into one shared state;
 * submit_feedback starts a coroutine that co-owns it, renders the card, checks that it is JSON,
 * sends it and emits the event. Destruction sets a flag and then stops the client; the coroutine
 * tests that flag at its start and after the request, so a late result emits nothing. The state
 * has no lock and relies on being used from one loop.
 */
#include "remarkbox/remarkbox.h"

#include <boost/asio/co_spawn.hpp>

#include "orvek_core/common/events.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/logging.h"
#include "pkg/net/async_http_client.h"
#include "remarkbox/card_template.h"

namespace remarkbox {

namespace asio = boost::asio;
namespace common = orvek_core::common;
using common::SystemEvent;
using common::SystemEventTypes;

namespace {

const common::Logger& remarkbox_log() { return common::get_logger("remarkbox.remarkbox"); }

constexpr std::string_view kSubmittedMessage = "Feedback was submitted to dev team";
constexpr std::string_view kFailureMessage = "Could not submit feedback, please try again later";
constexpr std::string_view kInvalidMessage = "Invalid feedback data - please provide the feedback in plain text.";

}  // namespace

// Held by the Remarkbox and by each running delivery, so it lasts until the later of the two is
// gone.
struct Remarkbox::State {
  asio::any_io_executor executor;
  orvek_core::system_admin::CentralAdminManager* admin_mgr = nullptr;
  RemarkboxOptions options;
  Dict config;  // "token", "id": only the ones that are set
  orvek_core::event_stream::EventTransmitter transmitter{"system"};
  std::unique_ptr<pkg::net::AsyncHttpClient> http;
  // Ids of the deliveries started by submit_feedback and not yet ended; a direct call of
  // _submit_feedback is not counted.
  std::set<std::uint64_t> tasks;
  std::uint64_t next_task = 0;
  bool closed = false;
  // Set by the first unconfigured delivery: the log gets one line, while the failure event still
  // goes out for each such delivery.
  bool told_unconfigured = false;

  std::string setting(const std::string& key) const {
    auto it = config.find(key);
    if (it == config.end()) throw common::KeyError(key);
    return it->get<std::string>();
  }
  std::string url() const { return "https://" + options.api_host + std::string(kMessagesPath); }
};

namespace {

void emit_feedback_event(Remarkbox::State& st, SystemEventTypes type, std::string_view message, const Dict& record) {
  st.transmitter.emit(SystemEvent(type, std::string(message), record));
}

// One delivery. Holds the shared state, so a Remarkbox that goes meanwhile leaves it harmless:
// the request is cancelled and the task ends without an event.
Awaitable<void> deliver_feedback(std::shared_ptr<Remarkbox::State> st, Dict feedback, std::string version) {
  // The Remarkbox can go between the spawn and the first step of this task.
  if (st->closed) co_return;
  // Anything but a dictionary is dropped whole; the card then gets an empty text and just the
  // version as its data.
  if (!feedback.is_object()) feedback = Dict::object();
  const std::optional<std::string> proxy_url = st->options.proxy;
  if (st->options.api_host.empty() || !st->config.contains("token") || !st->config.contains("id")) {
    // Without a destination the user would wait for an outcome that never comes.
    if (!st->told_unconfigured) {
      st->told_unconfigured = true;
      remarkbox_log().error("feedback is not configured");
    }
    feedback["version"] = version;
    // The event's record keeps the caller's other keys and the version, but not the user's text.
    feedback.erase("feedback");
    emit_feedback_event(*st, SystemEventTypes::FEEDBACK_FAILURE, kFailureMessage, feedback);
    co_return;
  }
  const std::string token = st->setting("token");
  pkg::net::HeaderList headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  feedback["version"] = version;
  // The text travels to the card on its own; the card's escaping filter makes it fit a JSON
  // string (a line feed becomes \n there, as before).
  std::string text;
  if (auto it = feedback.find("feedback"); it != feedback.end()) {
    text = it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, Dict::error_handler_t::replace);
  }
  // Taken out before rendering, so neither the card's data nor the events below repeat the raw
  // text.
  feedback.erase("feedback");
  const CardTemplate card = CardTemplate::parse(st->options.card_template.empty() ? builtin_card_template()
                                                                                  : st->options.card_template);
  Dict vars = Dict::object();
  vars["text"] = text;
  vars["data"] = feedback;
  const std::string data = card.render(vars);
  const std::string room = st->setting("id");
  Dict attachment;
  // Checks the card before anything is sent. Parsing fails when a template puts a text insert
  // outside quotes, and also on ill-formed UTF-8 in the feedback, which the escaping passes
  // through unchanged.
  try {
    attachment = Dict::parse(data);
  } catch (const Dict::parse_error& e) {
    remarkbox_log().error("Invalid data received: %s", std::string(e.what()));
    emit_feedback_event(*st, SystemEventTypes::FEEDBACK_FAILURE, kInvalidMessage, feedback);
    co_return;
  }
  Dict msg = Dict::object();
  msg["roomId"] = room;
  msg["text"] = "A new feedback received";
  msg["attachments"] = Dict::array({std::move(attachment)});
  // Stays 0 when no reply came, so the test for 200 below also covers transport failures; those
  // leave "exception" in the record instead of "status_code".
  long status = 0;
  pkg::net::ClientRequest request;
  request.method = "POST";
  request.url = st->url();
  request.headers = std::move(headers);
  request.body = msg.dump(-1, ' ', false, Dict::error_handler_t::replace);
  request.send_body = true;
  request.total_timeout = st->options.timeout;
  pkg::net::ClientResult result = co_await st->http->Do(std::move(request));
  // The Remarkbox may have been destroyed during the wait. The flag also covers a request that had
  // already finished when the client was stopped.
  if (st->closed || result.kind == pkg::net::TransportError::kCancelled) co_return;
  if (result.kind == pkg::net::TransportError::kTimeout) {
    remarkbox_log().error("feedback submission timed out");
    feedback["exception"] = "timeout error";
  } else if (!result.ok()) {
    remarkbox_log().error("feedback submission error %s", result.error);
    feedback["exception"] = result.error;
  } else {
    status = result.response.status;
    // Only 200 counts as delivered: a 201 ends in the failure event with status_code 201.
    if (status != 200) feedback["status_code"] = status;
  }
  if (status != 200) {
    emit_feedback_event(*st, SystemEventTypes::FEEDBACK_FAILURE, kFailureMessage, feedback);
  } else {
    emit_feedback_event(*st, SystemEventTypes::FEEDBACK_SUBMITTED, kSubmittedMessage, feedback);
  }
}

}  // namespace

Remarkbox::Remarkbox(asio::any_io_executor executor, orvek_core::system_admin::CentralAdminManager& admin_mgr,
                     RemarkboxOptions options)
    : state_(std::make_shared<State>()) {
  State& st = *state_;
  // Shares the public transmitter, so listeners added to it later also hear the background tasks.
  st.transmitter = event_transmitter;
  st.executor = std::move(executor);
  st.admin_mgr = &admin_mgr;
  st.options = std::move(options);
  st.config = Dict::object();
  // Empty options stay out of the dictionary, so an empty setting counts as missing both for a
  // delivery and for get().
  if (!st.options.token.empty()) st.config["token"] = st.options.token;
  if (!st.options.room_id.empty()) st.config["id"] = st.options.room_id;
  pkg::net::ClientOptions http;
  http.total_timeout = st.options.timeout;
  http.connect_timeout = st.options.timeout;
  http.verify_tls = true;
  http.ca_file = st.options.ca_file;
  // An empty proxy string means a direct connection, the same as no proxy at all.
  if (st.options.proxy && !st.options.proxy->empty()) {
    http.proxy_mode = pkg::net::ProxyMode::kGiven;
    http.proxy = *st.options.proxy;
  } else {
    http.proxy_mode = pkg::net::ProxyMode::kNone;
  }
  // A reply body is never read past its status; a small cap keeps a chatty server harmless.
  http.max_response_bytes = 1024 * 1024;
  st.http = std::make_unique<pkg::net::AsyncHttpClient>(http, 4);
}

Remarkbox::~Remarkbox() {
  // Set before the stop, so a delivery that resumes because of it already finds the state closed.
  state_->closed = true;
  state_->http->Stop();
}

Awaitable<std::string> Remarkbox::get(std::string key) { co_return state_->setting(key); }

Awaitable<std::string> Remarkbox::room() { co_return co_await get("id"); }

std::string Remarkbox::url() const { return state_->url(); }

std::size_t Remarkbox::background_tasks() const { return state_->tasks.size(); }

Awaitable<void> Remarkbox::submit_feedback(Dict feedback) {
  State& st = *state_;
  // Tested before all else: a production build neither reads the version nor starts a task.
  if (st.options.is_production()) co_return;
  std::string version = st.options.get_product_version(true);
  const std::uint64_t id = ++st.next_task;
  // Entered before the spawn, so the completion handler finds the id however soon the task ends.
  st.tasks.insert(id);
  // The completion handler does not keep the state alive; once that is gone there is no set left
  // to erase from.
  std::weak_ptr<State> weak = state_;
  asio::co_spawn(st.executor, deliver_feedback(state_, std::move(feedback), std::move(version)),
                 [weak, id](std::exception_ptr) {
                   // The outcome was the event; an error that escaped ends the task quietly.
                   if (auto s = weak.lock()) s->tasks.erase(id);
                 });
}

Awaitable<void> Remarkbox::_submit_feedback(Dict feedback, std::string version) {
  co_await deliver_feedback(state_, std::move(feedback), std::move(version));
}

}  // namespace remarkbox
