#pragma once
// The IPv4 packet-filter command, one run per operation: no shell, the tables' lock waited for,
// a run that hangs killed. A non-zero exit is an error carrying the exit status and the
// command's error output.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/kit/child_process.h"
#include "pkg/portkeep/result.h"

namespace pkg::portkeep {

struct IptablesOptions {
  // Tests point this at a recording stand-in.
  std::string program = "/usr/sbin/iptables";
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

using Entry = std::vector<std::string>;

class Iptables {
 public:
  // Fails when the program cannot be run at all.
  static Result<Iptables> New(IptablesOptions opts);

  // One run with these arguments after "-w"; its standard output.
  Result<std::string> run(const std::vector<std::string>& args) const;

  Result<bool> ChainExists(std::string_view table, std::string_view chain) const;
  Status NewChain(std::string_view table, std::string_view chain) const;
  Status Insert(std::string_view table, std::string_view chain, int pos, const Entry& entry) const;
  Status DeleteIfExists(std::string_view table, std::string_view chain, const Entry& entry) const;
  // Empties the chain, creating it when it is missing.
  Status ClearChain(std::string_view table, std::string_view chain) const;
  Status DeleteChain(std::string_view table, std::string_view chain) const;
  // The chain's entries in the command's own "-S" form, one a line.
  Result<std::vector<std::string>> List(std::string_view table, std::string_view chain) const;
  // The same for the whole table: its chains ("-P", "-N") and every entry of each.
  Result<std::vector<std::string>> ListTable(std::string_view table) const;
  Status Append(std::string_view table, std::string_view chain, const Entry& entry) const;
  Result<bool> Exists(std::string_view table, std::string_view chain, const Entry& entry) const;
  Status Delete(std::string_view table, std::string_view chain, const Entry& entry) const;

 private:
  explicit Iptables(IptablesOptions opts) : opts_(std::move(opts)) {}
  struct Ran {
    std::string cmd;
    pkg::kit::ChildStatus status;
    std::string out;
    std::string err;
  };
  // A run killed past the time limit, or one that could not start, is the error.
  Result<Ran> exec(const std::vector<std::string>& args) const;
  // The output of a "-S" run, one line each, empty lines left out.
  Result<std::vector<std::string>> listing(const std::vector<std::string>& args) const;
  // Exit status 1 is a "no" of a check; anything else but 0 is an error.
  Result<bool> check(const std::vector<std::string>& args) const;

  IptablesOptions opts_;
};

}  // namespace pkg::portkeep
