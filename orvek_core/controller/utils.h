#pragma once
// Utilities of the controller over rows it has already loaded: node state times, anonymised
// configurations and external-connector mappings of a lab.
#include <cstdint>
#include <deque>

#include "orvek_core/common/json.h"
#include "orvek_core/db/session.h"
#include "orvek_core/models/models.h"
#include "orvek_core/state_machine/state_machine.h"

namespace orvek_core::controller::utils {

using NodeStateLog = std::deque<state_machine::StateMachineLogEntry<common::NodeState>>;

// {"QUEUED", "STARTED", "BOOTED"}: whole seconds of the node's latest run, from its state log
// (consumed from the newest end). `now` is the current time in whole seconds.
Dict summarize_node_times(NodeStateLog& logs, std::int64_t now);
Dict summarize_node_times(NodeStateLog& logs);

// Sets d["configuration"] to one {name: "<altered|default length N>"} (or "<... null>") entry per
// configuration file of the node; no content is copied. Returns `d`.
Dict anonymize_configuration(const models::Node& node, Dict d = Dict::object());

// Writes `params` into the node's parameters over the definition's `defaults`. With `altered`
// the given values are the user's and replace what the node holds; without, they only fill
// parameters the node does not hold yet. Parameters the node holds and `params` does not name
// stay, as do names `defaults` does not declare (the definition's sync decides on those).
void update_params(models::Node& node, const Dict& params, const Dict& defaults, bool altered);

// Maps an external-connector node's key to a mapping of its lab (by key, else by device name),
// creating an unmapped one when none matches; writes the key into the node's configuration.
// True only when a mapping was created.
bool map_external_connector(models::Node& node);
// Drops the lab's mapping of `key` when no connector device holds it and no connector node of
// the lab uses it. True when it was dropped.
bool unmap_external_connector(models::Node& node, const std::string& key);
// Gives a new lab one mapping per external-connector key the user may use.
void create_lab_connector_mappings(db::Session& session, models::Lab& lab,
                                   const models::BuiltinUser* user);

}  // namespace orvek_core::controller::utils
