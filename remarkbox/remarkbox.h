#pragma once
// Remarkbox: posts a user's feedback as a message card to one room of the maker's messaging
// service, in the background, and tells the outcome only as a SystemEvent through its "system"
// transmitter.
//
// Everything runs on the controller's loop; the HTTP request itself runs on the awaitable
// client's small worker pool (libcurl, 60 s in all, the configured outbound proxy). The bearer
// token goes into the Authorization header and nowhere else: no log line, event or record
// carries it.
//
// Settings (no defaults): the messaging service's API host (the URL is https://<host>/v1/messages),
// the room id and the token, from the service's settings file. A submission that finds one of
// them missing ends with the failure event; "feedback is not configured" is logged once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "orvek_core/common/async.h"
#include "orvek_core/common/json.h"
#include "orvek_core/event_stream/event_stream.h"

namespace orvek_core::system_admin {
struct CentralAdminManager;
}

namespace remarkbox {

using orvek_core::Dict;
using orvek_core::common::Awaitable;

struct RemarkboxOptions {
  std::string api_host;  // "host" or "host:port"
  std::string room_id;
  std::string token;
  std::optional<std::string> proxy;  // none: a direct connection
  // The production test and the product version of the service.
  std::function<bool()> is_production = [] { return true; };
  std::function<std::string(bool force)> get_product_version = [](bool) { return std::string(); };
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::string ca_file;  // extra trust anchors (PEM) besides the system's roots
  // The card template's text; empty: the built-in card.
  std::string card_template;
};

class Remarkbox {
 public:
  static constexpr std::string_view kMessagesPath = "/v1/messages";

  Remarkbox(boost::asio::any_io_executor executor, orvek_core::system_admin::CentralAdminManager& admin_mgr,
            RemarkboxOptions options);
  // Cancels the submissions still running (they end without an event) and joins the HTTP
  // workers; call it while the loop still exists.
  ~Remarkbox();
  Remarkbox(const Remarkbox&) = delete;
  Remarkbox& operator=(const Remarkbox&) = delete;

  // Source "system"; a handle, so the background tasks share it.
  orvek_core::event_stream::EventTransmitter event_transmitter{"system"};

  // The messaging setting `key` ("token" or "id"); KeyError when it is not set.
  Awaitable<std::string> get(std::string key);
  Awaitable<std::string> room();
  // https://<api host>/v1/messages
  std::string url() const;

  // Returns at once: outside production builds the delivery is started as a background task.
  Awaitable<void> submit_feedback(Dict feedback);
  // One delivery (run as the background task).
  Awaitable<void> _submit_feedback(Dict feedback, std::string version);

  // Submissions still running.
  std::size_t background_tasks() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The built-in card template text.
std::string_view builtin_card_template();

}  // namespace remarkbox
