#pragma once
// The console and screen bridges: each accepted client gets its own websocket to the
// dispatcher's frontend endpoint for the device's key, through the controller's address.
#include <chrono>
#include <functional>
#include <string>

#include "pkg/riveduda/config.h"
#include "pkg/riveduda/listener.h"

namespace pkg::riveduda {

struct BridgeSettings {
  std::string controller;  // the controller address the websocket URL is made from
  bool verify_tls = true;
  bool extra_lf = false;
  // When set, read for every accepted client and taking the place of the three fields above: a
  // device keeps running across configuration changes, and its next client must dial the
  // controller the token now belongs to, with the certificate check now asked for.
  std::function<Config()> config;
  // Bound of the websocket handshake; tests shorten it.
  std::chrono::milliseconds handshake_limit{std::chrono::seconds(15)};
  std::function<std::string()> token;  // the current bearer token
};

// The starter of one listener: kind 8 is a screen, 0..7 a serial console.
BridgeStarter MakeBridgeStarter(int kind, std::string key, std::string device_path,
                                BridgeSettings settings);

}  // namespace pkg::riveduda
