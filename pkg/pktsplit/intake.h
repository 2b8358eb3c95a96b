#pragma once
// Capture intake: the capture stream messages of the fabrics, each capture written to its file
// and fed to its live dissector.
//
// A message is 16 raw key bytes and a payload; the first payload of a key creates the capture
// (file and dissector), later ones are appended, the bare key ends it. The file write happens
// in the caller's thread and comes first; the dissector is fed through its own bounded buffer,
// so a slow dissector or a dispatcher outage never stops the files (see Dissector).
//
// The capture's file is created in the caller's thread by its first message, and every payload
// is written to it as it arrives (nothing is buffered in this process): a crash loses no
// payload that was taken off a connection. A dissector's start may be slow: it runs where
// IntakeHooks::run_slow puts it, holding no lock other captures need. What arrives for the
// capture meanwhile goes to the file and waits for the dissector in its order, up to
// kMaxPending bytes; beyond that the caller waits for the start to end.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/kit/rate_limit.h"
#include "pkg/kit/uuid.h"

namespace pkg::pktsplit {

// The live dissector input of one capture. Feed never blocks.
class Dissector {
 public:
  virtual ~Dissector() = default;
  virtual void Feed(std::string_view bytes) = 0;
  // No more input: the dissector finishes what it has.
  virtual void CloseInput() = 0;
};

struct IntakeHooks {
  // Starts the dissector of a new capture; null with `error` when it cannot be started.
  std::function<std::unique_ptr<Dissector>(const pkg::kit::Uuid& key, std::string& error)> start_dissector;
  // Asks the controller to stop the capture.
  std::function<void(const pkg::kit::Uuid& key)> stop_capture;
  // Runs the slow part of a capture's creation; unset: in the caller's thread, before
  // OnMessage returns.
  std::function<void(std::function<void()>)> run_slow;
};

struct IntakeOptions {
  std::string pcap_dir;     // the file name is appended directly
  bool sync_writes = true;  // capture files opened with O_SYNC
};

// "%v%v.pcap": the capture directory, then the key's text.
std::string CaptureFileName(const std::string& pcap_dir, const pkg::kit::Uuid& key);

class Intake {
 public:
  // Largest message accepted from a fabric connection.
  static constexpr std::size_t kMaxMessage = 1 << 20;
  // Payload bytes of one capture kept while it is being created.
  static constexpr std::size_t kMaxPending = 16 << 20;

  Intake(IntakeOptions opts, IntakeHooks hooks);
  ~Intake();  // waits for creations under way, then closes every capture still open
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // One websocket message from a fabric. Safe from several connections at once.
  void OnMessage(bool binary, std::string_view message);

  std::size_t open_captures() const;
  bool IsOpen(const pkg::kit::Uuid& key) const;

 private:
  struct Capture;
  // Creates the capture's file (replacing one of the same name); false when it cannot.
  bool OpenFile(Capture& c);
  // Starts the dissector of a capture filed as starting, then feeds it what waited for it.
  void StartDissector(const std::shared_ptr<Capture>& c);
  // The creation failed: the capture is forgotten, with what waited for it.
  void Abandon(const std::shared_ptr<Capture>& c);
  // Appends a payload to the file; false when it is not written (nor to be fed on).
  bool WriteFile(Capture& c, std::string_view payload);

  const IntakeOptions opts_;
  const IntakeHooks hooks_;
  mutable std::mutex mu_;  // guards pcaps_ and creating_
  std::unordered_map<pkg::kit::Uuid, std::shared_ptr<Capture>> pcaps_;
  std::size_t creating_ = 0;  // dissector starts handed to run_slow and not yet ended
  std::condition_variable created_;
  pkg::kit::log::RateLimitedLine short_message_{pkg::kit::log::Severity::kWarning};
  pkg::kit::log::RateLimitedLine unknown_end_{pkg::kit::log::Severity::kWarning};
  pkg::kit::log::RateLimitedLine short_payload_{pkg::kit::log::Severity::kWarning};
  pkg::kit::log::RateLimitedLine open_failed_{pkg::kit::log::Severity::kError};
};

}  // namespace pkg::pktsplit
