#pragma once
// Helpers of the portkeep suites: a JSON logger whose events the test reads back, and a
// temporary directory.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/portkeep/iptables.h"
#include "pkg/portkeep/log.h"

namespace pkg::portkeep::testing {

// The events are written by the daemon's threads while the test reads them: the buffer takes
// each line whole under a lock (recursive: the base's xsputn calls overflow).
class LockedBuf : public std::stringbuf {
 public:
  std::string text() const {
    std::lock_guard lk(mu_);
    return str();
  }
  void reset() {
    std::lock_guard lk(mu_);
    str({});
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lk(mu_);
    return std::stringbuf::xsputn(s, n);
  }
  int_type overflow(int_type c) override {
    std::lock_guard lk(mu_);
    return std::stringbuf::overflow(c);
  }

 private:
  mutable std::recursive_mutex mu_;
};

class EventLog {
 public:
  explicit EventLog(Level level = Level::kDebug) : log_({.json = true, .level = level, .out = &out_}) {}
  Logger& log() { return log_; }
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(buf_.text());
    for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  // The events with this message.
  std::vector<nlohmann::json> with(const std::string& message) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events()) {
      if (e["message"] == message) out.push_back(e);
    }
    return out;
  }
  std::string text() const { return buf_.text(); }
  void clear() { buf_.reset(); }

 private:
  LockedBuf buf_;
  std::ostream out_{&buf_};
  Logger log_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "portkeep-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A stand-in for the packet-filter command: it writes each argument list as one line to
// `calls` (the arguments apart, so a value holding a blank stays one argument), prints `list`
// for every "-S", answers "-C" with `check` (exit 1 without it) and refuses as many "-A" runs
// as `fail_appends` holds lines, with exit status 4 and an error text.
class FakeIptables {
 public:
  FakeIptables() {
    std::ofstream(dir_.file("iptables")) << R"(#!/bin/sh
d=$(dirname "$0")
printf '%s\037' "$@" >>"$d/calls"
echo >>"$d/calls"
case " $* " in
*" -A "*)
  if [ -s "$d/fail_appends" ]; then
    sed -i 1d "$d/fail_appends"
    echo "fake: append refused" >&2
    exit 4
  fi ;;
*" -S"*) [ -e "$d/list" ] && cat "$d/list" ;;
*" -C "*) [ -e "$d/check" ] || exit 1 ;;
esac
exit 0
)";
    std::filesystem::permissions(dir_.file("iptables"), std::filesystem::perms::owner_all);
  }
  IptablesOptions options() const { return {.program = dir_.file("iptables")}; }
  // The argument lists since the last call, one a line, each without the "-w" that every run
  // must begin with (a run without it fails the test). An argument that is empty or holds a
  // blank or a quote is shown in single quotes.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream in(dir_.file("calls"));
    for (std::string l; std::getline(in, l);) {
      std::vector<std::string> args;
      for (std::size_t start = 0, end; (end = l.find('\037', start)) != std::string::npos; start = end + 1) {
        args.push_back(l.substr(start, end - start));
      }
      if (args.empty() || args[0] != "-w") {
        ADD_FAILURE() << "run without -w first: " << l;
      } else {
        args.erase(args.begin());
      }
      std::string shown;
      for (const auto& a : args) {
        if (!shown.empty()) shown += ' ';
        shown += a.empty() || a.find_first_of(" '\"") != std::string::npos ? "'" + a + "'" : a;
      }
      out.push_back(shown);
    }
    std::filesystem::remove(dir_.file("calls"));
    return out;
  }
  void setList(const std::string& lines) { std::ofstream(dir_.file("list")) << lines; }
  void setCheck(bool yes) {
    if (yes) std::ofstream(dir_.file("check")) << "";
    else std::filesystem::remove(dir_.file("check"));
  }
  void failAppends(int n) {
    std::ofstream out(dir_.file("fail_appends"));
    for (int i = 0; i < n; ++i) out << "x\n";
  }

 private:
  TempDir dir_;
};

}  // namespace pkg::portkeep::testing
