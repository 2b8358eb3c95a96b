/*
 * Sends real signals to the test process and checks that StopSignals hands them back as return
 * values instead of letting them end it. The signals, and a cancel, also come from helper threads
 * while the test waits. The last tests cover a signal given back to its default action and a write
 * to a pipe that has no reader.
 */
#include "pkg/kit/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace pkg::kit {
namespace {

using namespace std::chrono_literals;

TEST(StopSignals, RaisedSignalIsReturnedByWait) {
  StopSignals stop({SIGINT, SIGTERM});
  EXPECT_FALSE(stop.Poll().has_value());
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(stop.Wait(), SIGTERM);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(stop.WaitFor(5s), SIGINT);
  // Both signals were taken by the waits above, so this one times out empty.
  EXPECT_FALSE(stop.WaitFor(10ms).has_value());
}

TEST(StopSignals, SignalFromAnotherThreadWakesTheWaiter) {
  StopSignals stop({SIGHUP, SIGINT, SIGTERM, SIGQUIT});
  std::thread t([] {
    std::this_thread::sleep_for(20ms);
    ::kill(::getpid(), SIGQUIT);
  });
  EXPECT_EQ(stop.WaitFor(5s), SIGQUIT);
  t.join();
  EXPECT_EQ(SignalName(SIGQUIT), "quit");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
}

TEST(StopSignals, CancelFromAnotherThreadReturnsZero) {
  StopSignals stop({SIGTERM});
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    stop.Cancel();
  });
  EXPECT_EQ(stop.Wait(), 0);
  t.join();
  EXPECT_TRUE(stop.Cancelled());
  // The cancel sticks: a later wait returns 0 without a second Cancel.
  EXPECT_EQ(stop.Wait(), 0);
}

TEST(StopSignals, OneCatcherPerSignal) {
  StopSignals a({SIGUSR1});
  EXPECT_THROW(StopSignals({SIGUSR1}), std::logic_error);
}

TEST(StopSignals, AfterStopCatchingASecondSignalEndsTheProcess) {
  // The block runs in a child process, so the fatal signal does not end the test run. Exit code 3
  // would mean a wrong first result, 4 a survived second signal.
  EXPECT_EXIT(
      {
        StopSignals stop({SIGINT, SIGTERM});
        ::raise(SIGTERM);
        if (stop.Wait() != SIGTERM) std::_Exit(3);
        stop.StopCatching();
        ::raise(SIGTERM);
        std::_Exit(4);  // not reached: the default action ends the process
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(Sigpipe, WriteToClosedPipeReturnsEpipe) {
  // Without this the default action of SIGPIPE would end the process before write could return.
  IgnoreSigpipe();
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  char c = 'x';
  errno = 0;
  EXPECT_EQ(::write(p[1], &c, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(p[1]);
}

}  // namespace
}  // namespace pkg::kit
