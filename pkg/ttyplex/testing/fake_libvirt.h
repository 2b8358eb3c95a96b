#pragma once
// A libvirt stand-in for unit tests. Domains' consoles are pseudo-terminal pairs: the console
// stream reads and writes the master side, and the test plays the guest on the other side
// (GuestFd). Tests start and stop domains, emit events, lose connections and make opens,
// receives and sends fail, all without a daemon.
//
// Like libvirt, every callback runs on the thread that calls RunEventIteration, never under
// the fake's lock, and callbacks may call back into the fake.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/ttyplex/libvirt_api.h"

namespace pkg::ttyplex::testing {

class FakeLibvirt : public LibvirtApi, public std::enable_shared_from_this<FakeLibvirt> {
 public:
  // Consoles are pseudo-terminal pairs; with `socketConsoles` they are stream socket pairs,
  // which the benchmark uses to tell the pipeline's cost from the terminal layer's.
  explicit FakeLibvirt(bool socketConsoles = false);
  ~FakeLibvirt() override;

  // LibvirtApi
  Error EventRegisterDefaultImpl() override;
  Error RunEventIteration() override;
  void WakeEventLoop() override;
  void RunOnLoop(std::function<void()> fn) override;
  Result<std::shared_ptr<LibvirtConn>> Open(const std::string& uri) override;

  // A domain served by `uri`, not running.
  void DefineDomain(const std::string& uri, const std::string& name);
  // Runs it with a fresh console and emits the started event.
  void StartDomain(const std::string& name);
  // Ends its open console (end of file) and emits the stopped event.
  void StopDomain(const std::string& name);
  void EmitDomainEvent(const std::string& name, int event);
  // The guest's side of the running domain's console (raw mode).
  int GuestFd(const std::string& name);

  // Screens: a domain has none until SetGraphics. Each graphics open is a stream socket pair;
  // ScreenFd is the screen server's side of the latest one (the fake keeps it), CloseScreen
  // ends it as a stopping domain would, GraphicsFlags are the flags of the latest open.
  void SetGraphics(const std::string& name, bool on);
  int ScreenFd(const std::string& name);
  void CloseScreen(const std::string& name);
  unsigned GraphicsFlags(const std::string& name);

  // The open connections of `uri` die: their streams fail and the close callbacks run.
  void LoseConnection(const std::string& uri, int reason);
  // The next `n` opens of `uri` fail; -1: every open fails until changed.
  void SetOpenFailures(const std::string& uri, int n);
  int Opens(const std::string& uri);
  // Closes of `uri`'s connections that the service made.
  int Closes(const std::string& uri);
  // Domain callbacks registered on live connections of `uri`.
  bool HasDomainCallback(const std::string& uri);

  // The domain's open console stream: its next receive fails; its sends would block.
  void FailNextRecv(const std::string& name, const std::string& error);
  void BlockSend(const std::string& name, bool blocked);
  // Event masks the latest console stream of the domain was given, in order.
  std::vector<int> MaskHistory(const std::string& name);
  // "device flags" of the domain's latest console open.
  std::string LastConsoleOpen(const std::string& name);
  // Console streams of the domain not yet freed.
  int OpenStreams(const std::string& name);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pkg::ttyplex::testing
