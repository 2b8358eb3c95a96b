#pragma once
// linehall's configuration: a small YAML file whose absent keys keep their defaults.
//
//   controller:
//     host: localhost   # REST API host, also the dispatcher's host handed to socktty
//     port: 8001
//   commands:
//     socktty: /usr/local/bin/socktty
//     clear: /usr/bin/clear
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace linehall {

struct configuration {
  struct {
    std::string host = "localhost";
    int64_t port = 8001;
  } controller;
  struct {
    std::string socktty = "/usr/local/bin/socktty";
    std::string clear = "/usr/bin/clear";
  } commands;
};

// The text of a file over `defaults`; nullopt with `error` when it does not decode.
std::optional<configuration> ParseConfig(const std::string& text, std::string& error,
                                         const configuration& defaults = {});

// The defaults of a run: the fixed ones, except that socktty is the one beside the program at
// `self` (linehall's own executable) when one is there, so that a menu run from a build or an
// installation opens consoles with the socktty that came with it; else /usr/local/bin/socktty.
configuration RunDefaults(const std::string& self);

// Reads the file over `defaults`: the defaults with a warning when it cannot be read; nullopt
// (logged) when it does not decode, which ends the program.
std::optional<configuration> readConfig(const std::string& path, const configuration& defaults = {});

// The host of a controller URL ("http://ctl.example:8001/x" gives "ctl.example", an IPv6 address
// keeps its brackets); empty when the URL names none.
std::string ControllerHost(std::string_view url);

// The configuration as the verbosity-2 log shows it (JSON indented by two blanks).
std::string ConfigJson(const configuration& c);

}  // namespace linehall
