#pragma once
// The routing state of the dispatcher: producer connections, which producer owns which console
// key, the frontend sockets of every key and the console progress watchers. Routing looks the key
// up in a hash map and queues the one shared message to each receiving socket's outbox; it never
// writes to a socket and never waits, so one slow socket stalls nothing else.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/dispatcher/message.h"
#include "pkg/dispatcher/outbox.h"
#include "pkg/dispatcher/progress.h"

namespace pkg::dispatcher {

// One producer connection (ttyplex on /ws/dispatch/compute/console, pktsplit on .../pcap).
struct ComputeConn {
  std::uint64_t serial = 0;    // unique per connection
  std::optional<Key> id;       // the `cid` it gave, when it parsed
  ConnType type = ConnType::kConsole;
  std::string peer;            // remote address
  std::string proxy_host;      // X-Forwarded-For, for information only
  std::shared_ptr<Outbox> out;

  // What a console key learnt from this connection maps to: the connection itself, with or
  // without a compute id, so that its keystrokes go to it alone.
  std::uint64_t owner_ref() const { return serial; }
};

class Hub {
 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Producers, in order of arrival.
  std::shared_ptr<ComputeConn> AddCompute(ConnType type, std::optional<Key> id, std::string peer,
                                          std::string proxy_host, std::shared_ptr<Outbox> out);
  // Unregisters the connection and forgets every console key whose owner it was.
  void RemoveCompute(const ComputeConn& conn);

  // A keyed message read from a producer. A console producer teaches the key (the first
  // producer to send output for a key keeps it until it goes). The message is queued to every
  // frontend socket of the key. Returns the key's progress watcher, if one is registered.
  std::shared_ptr<Progress> FromCompute(const ComputeConn& conn, const MessagePtr& m);

  // Frontend sockets of a key.
  void AddFrontend(const Key& key, ConnType type, std::shared_ptr<Outbox> out);
  void RemoveFrontend(const Key& key, const Outbox* out);

  // Frontend input (the key already in front of the payload), queued to the producer that owns
  // the key and to no other: keystrokes are a user's, and a producer sees those of the consoles
  // it streams only. Input for a key no producer has streamed yet is dropped with a log line.
  // Pings go to every producer.
  void FromFrontend(const MessagePtr& m);

  // Console progress watchers. SetProgress stores the watcher (replacing one of the same key)
  // unless that would pass the limits' count of entries or total of expected bytes. A stored
  // watcher first reads the key's recent output (below); what matches there goes to
  // `replayed`. RemoveProgress also forgets the key's recent output.
  enum class SetProgressResult { kStored, kTooMany, kFull };
  bool HasProgress(const Key& key) const;
  SetProgressResult SetProgress(const Key& key, std::shared_ptr<Progress> p,
                                const ProgressLimits& limits = {},
                                std::vector<Upstream>* replayed = nullptr);
  bool RemoveProgress(const Key& key);

  // Output of a console nobody watches is kept for a while, so that a watcher registered just
  // after the console printed what it waits for (a node that boots at once) still sees it:
  // at least the newest kRecentBytes of each key (at most twice that), of the last
  // kRecentWindow.
  static constexpr std::size_t kRecentBytes = 8 * 1024;
  static constexpr std::size_t kRecentChunk = 1024;
  static constexpr std::chrono::seconds kRecentWindow{30};
  std::size_t recent_bytes(const Key& key) const;
  std::size_t progress_count() const;

  // "computes [peer/type,...] clients [key/type/n,...]", each key cut to ShortKeyText: the
  // text is for looking at, and a whole key opens its console.
  std::string String() const;

  // For tests and diagnostics.
  std::size_t compute_count() const;
  std::size_t frontend_key_count() const;
  std::size_t frontend_socket_count() const;
  std::size_t frontend_sockets_of(const Key& key) const;
  // Buckets of the hub's hash maps plus the producers' capacity: what the tables hold
  // whether or not anything is in them.
  std::size_t TableBuckets() const;
  std::optional<std::uint64_t> OwnerOf(const Key& key) const;

 private:
  struct Client {
    ConnType type;
    std::vector<std::shared_ptr<Outbox>> sockets;
  };
  std::string StringLocked() const;

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<ComputeConn>> compute_conns_;
  std::unordered_map<Key, std::uint64_t, KeyHash> consoles_compute_;
  std::unordered_map<Key, Client, KeyHash> clients_;
  std::unordered_map<Key, std::shared_ptr<Progress>, KeyHash> progress_;
  // Taken after mu_ where both are held.
  struct Recent {
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> chunks;
    std::size_t bytes = 0;
  };
  void KeepRecent(const Key& key, std::string_view payload);
  mutable std::mutex recent_mu_;
  std::unordered_map<Key, Recent, KeyHash> recent_;
  std::size_t progress_bytes_ = 0;  // expected bytes of every watcher in progress_
  std::size_t frontend_sockets_ = 0;  // sockets in clients_
  std::atomic<std::uint64_t> next_serial_{1};
};

}  // namespace pkg::dispatcher
