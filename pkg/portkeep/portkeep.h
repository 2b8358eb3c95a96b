#pragma once
// The port keeper daemon: start-up checks, the poll loop and the clean-up. One main thread runs
// all of it; signals only end the life context, which the loop's wait and any open HTTP request
// see at once.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/consoles.h"
#include "pkg/net/http_client.h"
#include "pkg/portkeep/config.h"
#include "pkg/portkeep/database.h"
#include "pkg/portkeep/device.h"
#include "pkg/portkeep/firewall.h"
#include "pkg/portkeep/iptables.h"
#include "pkg/portkeep/life.h"
#include "pkg/portkeep/log.h"
#include "pkg/portkeep/pidfile.h"
#include "pkg/portkeep/result.h"
#include "pkg/portkeep/rules.h"

namespace pkg::portkeep {

// Replies of leasehound and of the console directory are read up to this size.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{4} << 20;

class Portkeep {
 public:
  // argv0: the program's first command-line word; its base name is `appname`, and the pid file
  // is /var/run/<appname>.pid.
  Portkeep(Config cfg, std::string_view argv0, Logger log);
  ~Portkeep();

  // Start-up, then passes until the life ends (returns "") or a pass fails (returns its error).
  // A start-up failure returns its error without clean-up.
  std::string Run();
  Life& life() { return life_; }
  Logger& log() { return log_; }
  const Config& cfg() const { return cfg_; }
  const std::string& appname() const { return appname_; }
  const std::string& pidfile() const { return pidfile_.path(); }
  // Tests put the pid file elsewhere; set before Run.
  void setPidFile(std::string path);
  // Tests run a stand-in of the packet-filter command; set before Run.
  void setIptables(IptablesOptions opts) { iptOpts_ = std::move(opts); }

  // The steps, in the order Run takes them.
  Status checkPidFile() { return pidfile_.Check(); }
  Status removePidFile() { return pidfile_.Remove(); }
  Status openDatabase();
  Status checkDbVersion();
  Result<bool> isSnooperActive();
  Status startSnooper();
  Status doWork();
  void cleanup();

  // One pass's inputs.
  Result<std::vector<Address>> getAddresses();
  // The directory's reply. With a status other than 200 the pass leaves the console and screen
  // rules as they are (an error reply says nothing about which consoles are live), while the
  // forwarded ports follow the learnt addresses.
  struct Directory {
    long status = 200;
    pkg::common::Consoles devices;
  };
  Result<Directory> getDevicesFromController();
  Result<RuleMap> buildRuleMap(const pkg::common::Consoles& devices, const std::vector<Address>& addresses);

  // The console and screen ports of "console" and "vnc" rules; main thread only. `listen` gives
  // the rule its device, with a listener unless the port cannot be had ("listen" logged);
  // `closeDevice` closes that listener and returns once its accept task has ended, every client
  // connection of it closing.
  void listen(Rule& rule);
  void closeDevice(Rule& rule);
  // The four chains of `ChainPrefix` and the entries of each rule; main thread only.
  // `initializeFirewall` creates the runner and the chains that are missing, each with its
  // jump first in its parent, and empties those an earlier run left, whose every way in (a
  // second jump, one from another chain) is replaced by the one jump first in its parent.
  // `removeChains` takes every way into each chain, its entries and the chain away; a chain
  // that stays is logged with what of it stayed, and the others are removed all the same.
  Status initializeFirewall();
  Status createChain(std::string_view table, std::string_view suffix, std::string_view parent);
  Status removeChains();
  Status removeChain(std::string_view table, std::string_view suffix);
  // The three entries of a "dnat" rule. A translation of the same external port already in
  // place gives kRuleExists when it is the wanted one, input interface included (the
  // acceptances that are missing added), and is replaced otherwise.
  Status addRule(const Dnat& d);
  Status removeRule(const Dnat& d);
  // Brings the rules in force into step with the desired map: gone or changed rules are
  // removed (their listeners closed), then new ones added (their listeners opened). A rule
  // whose entries could not be added stays out of force and is tried again next pass.
  void applyRules(const RuleMap& desired);
  static std::vector<Rule> sortedRules(const RuleMap& rules);
  const RuleMap& rules() const { return rules_; }

  // Tests shorten the bounds of the waits on peers; set before the first `listen`.
  void setPortTimings(PortTimings t) { portTimings_ = t; }
  // Client connections being bridged now.
  std::size_t clients() const { return ports_ ? ports_->clients() : 0; }

 private:
  std::string snooperURL(std::string_view path) const;
  pkg::net::ClientResult request(std::string method, std::string url);
  pkg::net::ClientResult request(pkg::net::HttpClient& client, std::string method, std::string url);
  // The console and screen rules in force, into a desired map built without the directory; they
  // keep their ports over a forward that wants one of them.
  void keepPorts(RuleMap& desired) const;
  // The pass's desired map at debug level, one field per rule.
  void logDesired(const RuleMap& desired);
  std::string chainName(std::string_view suffix) const;
  // Deletes every entry of the table that jumps or goes to `chain`, going on past one that
  // cannot be deleted; the first failure is the error.
  Status dropEntriesInto(std::string_view table, const std::string& chain);
  // A translation found in the chain, deleted as listed, and its acceptances.
  Status removeListed(const ListedTranslation& old);

  Config cfg_;
  Logger log_;
  std::string appname_;
  PidFile pidfile_;
  Life life_;
  pkg::net::HttpClient client_;
  // The console directory: on the controller's internal unix socket when one is configured.
  pkg::net::HttpClient controllerClient_;
  std::unique_ptr<RulesDb> db_;
  PortTimings portTimings_;
  IptablesOptions iptOpts_;
  std::unique_ptr<Iptables> ipt_;
  // Made with the first listener. Declared before the rules, which hold devices of its
  // context, so those go first.
  std::unique_ptr<DevicePorts> ports_;
  // The rules in force: host port to rule.
  RuleMap rules_;
};

// The program: flags, the three start-up lines, the daemon; returns the exit status.
int PortkeepMain(int argc, char** argv);

}  // namespace pkg::portkeep
