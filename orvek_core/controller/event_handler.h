#pragma once
// CoreControllerEventHandler joins the controller to the event stream in both directions.
//
//  * Inbound it is the receive function of the controller's event router: boot-progress
//    completions and compute hosts' node events go to the controller, each inside a database
//    session of its own (opened per event and left without a commit); every other event is
//    passed on unchanged. A node event is taken only from the transmitter of the host it names
//    ("lld:<id>"); one that names another host is logged and dropped.
//  * Outbound its "core_controller" transmitter is the controller's one outlet: host events,
//    capture events, telemetry and the lab event trackers all leave through it.
//
// The outlet must never be a downstream of the handler's own router: an event passed on would
// come back to it for ever. The constructor and `emit` check this and refuse.
//
// The controller's handling of node events and boot completions is installed with
// `set_node_event_handler` / `set_boot_progress_handler`; while none is installed the event is
// logged (the lines below) and dropped.
#include <functional>
#include <string>

#include "orvek_core/common/async.h"
#include "orvek_core/common/events.h"
#include "orvek_core/db/session.h"
#include "orvek_core/event_stream/event_stream.h"
#include "orvek_core/models/models.h"

namespace orvek_core::controller {

class CoreController;

class CoreControllerEventHandler {
 public:
  using BootProgressHandler = std::function<void(db::Session&, const std::string& node_id,
                                                 common::BootProgressCompletedMethod method)>;
  using NodeEventHandler = std::function<common::Awaitable<void>(
      db::Session&, models::Node& node, common::NodeEventTypes event_type)>;

  // Registers itself as the receive function of the controller's `event_router`, which must
  // exist already.
  explicit CoreControllerEventHandler(CoreController& core_controller);
  CoreControllerEventHandler(const CoreControllerEventHandler&) = delete;
  CoreControllerEventHandler& operator=(const CoreControllerEventHandler&) = delete;

  // Hands the event to the transmitter; never waits. RuntimeError when the transmitter has been
  // made a downstream of the router.
  void emit(common::EventPtr event);
  template <class E>
    requires std::is_base_of_v<common::Event, E>
  void emit(E event) {
    emit(std::make_shared<const E>(std::move(event)));
  }

  void set_boot_progress_handler(BootProgressHandler handler) {
    boot_progress_handler_ = std::move(handler);
  }
  void set_node_event_handler(NodeEventHandler handler) { node_event_handler_ = std::move(handler); }

  common::Awaitable<void> _handle_event(event_stream::RawEvent raw_event);
  common::Awaitable<void> _handle_lld_node_event(db::Session& session,
                                                 const common::LldNodeEvent& event);

  CoreController* _core_controller;
  event_stream::EventRouter* _event_router;
  event_stream::EventTransmitter event_transmitter{"core_controller"};

 private:
  void check_not_looped() const;

  BootProgressHandler boot_progress_handler_;
  NodeEventHandler node_event_handler_;
};

}  // namespace orvek_core::controller
