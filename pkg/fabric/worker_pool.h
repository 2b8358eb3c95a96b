#pragma once
// The fixed set of threads that forwards every running link's frames: each worker waits on the
// descriptors of many links at once and gives every ready source one bounded batch per turn, so
// a flooded link delays the others by at most one batch and never starves them. A link's two
// directions go to two neighbouring workers, so a link busy both ways has two cores, as it had
// with a thread per direction.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/fabric/port.h"
#include "pkg/fabric/types.h"

namespace pkg::fabric {

// Frames a source gives per batched read, and so per turn on a worker.
inline constexpr std::size_t kBatchSlots = 64;

// What a write may wait on when the destination has no room: the descriptor becomes readable
// when the write must give up (the link stops, or on a worker the turn's wait is used up).
class WriteWait {
 public:
  virtual ~WriteWait() = default;
  // Starts the wait's bound and answers the descriptor to hand to PortHandler::writeBatch.
  virtual int arm() = 0;
};

// One source of frames of a link: a port or a condition pair end, read in batches and passed on.
struct Flow {
  // Readable when frames wait; -1 when the source bounds its own wait (readPacket), which then
  // runs on a thread of its own.
  int fd = -1;
  // Bytes of room the flow's frames need in front of them (the condition marker).
  std::size_t headroom = 0;
  // The flows of one lane (a direction) share a worker; lane 1 goes to the worker after lane 0's.
  int lane = 0;
  // Reads at most one batch and passes it on. An error ends the flow until the link restarts.
  std::function<Error(FrameBatch&, WriteWait&)> step;
  // Told why the flow ended.
  std::function<void(const std::string&)> ended;
};

class WorkerPool;

// The CPUs this process may run on (its affinity mask), at least one.
unsigned UsableCpus();

// The flows of one link, started and stopped together. stopFd is the link's stop eventfd: a
// write to it tells whoever carries the flows to drop them.
class FlowGroup {
 public:
  FlowGroup(int stopFd, std::vector<Flow> flows);
  ~FlowGroup();
  FlowGroup(const FlowGroup&) = delete;
  FlowGroup& operator=(const FlowGroup&) = delete;

  int stopFd() const { return stopFd_; }
  // How many flows run on a thread of their own (no pollable descriptor).
  std::size_t ownThreads() const { return threads_.size(); }

 private:
  friend class WorkerPool;
  // What an epoll record names: all a worker needs to run a flow's turn, in one place, so that
  // a worker carrying thousands of links takes one cache miss per ready flow, not several.
  struct Entry {
    FlowGroup* group;
    Flow* flow;  // nullptr for the stop descriptor (in the sets of both lanes' workers)
    int index;   // into flows_, -1 for the stop descriptor
    // Touched only by the worker that carries the flow.
    char ended = 0, dropped = 0;
  };
  void runOwnThread(std::size_t i);

  const int stopFd_;
  std::vector<Flow> flows_;
  std::vector<Entry> entries_;       // stable addresses for the epoll records
  std::vector<int> worker_;          // per flow: the carrying worker, -1 for a thread of its own
  std::vector<int> stopIn_;          // the workers whose sets hold stopFd_
  int home_ = -1;                    // the worker of lane 0, counted for placing later groups
  // Set once attach has filled worker_; a worker reads worker_ only after seeing it (the stop
  // request that makes it look comes later, but through the kernel, not through memory the
  // language orders).
  std::atomic<bool> attached_{false};
  std::vector<std::thread> threads_;  // flows without a pollable descriptor

  // The workers' acknowledgements that they hold none of the group's descriptors any more.
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t holding_ = 0;  // workers yet to acknowledge
};

class WorkerPool {
 public:
  // workers 0: one per CPU the process may run on. Threads start with the first attached group.
  explicit WorkerPool(unsigned workers = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts carrying the group's flows: pollable ones on the worker that is home to the fewest
  // groups (lane 0) and its neighbour (lane 1), the others on threads of their own. On error
  // nothing runs.
  Error attach(FlowGroup& group);
  // After the group's stop descriptor was written: returns once no worker or thread of the
  // group touches its flows any more. Only then may the ports be closed.
  void detach(FlowGroup& group);

  unsigned size() const { return count_; }
  // Returns from the workers' waits with something to do, since the pool started.
  std::uint64_t wakeups() const;
  // Flows each worker carries.
  std::vector<std::size_t> load() const;

  // The longest a write on a worker waits for room (at least one millisecond less) before the
  // rest of its batch is lost: a destination that cannot take frames must not stall the other
  // links of the worker.
  static constexpr int kWriteWaitMs = 5;
  // Ready descriptors a worker takes from one wait.
  static constexpr int kEventsPerWait = 256;

 private:
  struct Worker;
  Error startWorkers();
  static void run(Worker& w);

  const unsigned count_;
  mutable std::mutex mu_;  // starting the workers, choosing one
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace pkg::fabric
