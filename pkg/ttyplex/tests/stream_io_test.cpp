/*
 * Drives one console stream against the libvirt fake and checks what its reader and writer see:
 * order of bytes, ends, errors, back-pressure and closing. Bytes written to the guest descriptor
 * are taken in by the stream's callback on the fake's event loop thread and buffered, then handed
 * out to a coroutine on the io_context thread. The test thread starts these coroutines and waits
 * for their futures with a time limit, so a hang becomes a failure. The fixture has to start the
 * domain before it opens the console, and it drops the stream before it stops the two threads.
 */
#include "pkg/ttyplex/stream_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "pkg/kit/log.h"
#include "pkg/ttyplex/testing/fake_libvirt.h"
#include "pkg/ttyplex/tests/test_support.h"

namespace pkg::ttyplex {
namespace {

using namespace std::chrono_literals;
using test::guestWrite;
using test::readGuest;

const std::string kDom = "7d0c3e5a-1b2f-4a6c-8e9d-0f1a2b3c4d5e";

// Coroutines take what they use as parameters: a coroutine lambda's captures die with the
// temporary lambda.
boost::asio::awaitable<std::pair<StreamIO::ReadResult, std::string>> readInto(
    std::shared_ptr<StreamIO> s, std::size_t room) {
  // The buffer lives in the coroutine frame, so the span stays valid while Read is suspended. It
  // is then cut to the bytes received, which leaves an empty string at an end.
  std::string buf(room, '\0');
  auto r = co_await s->Read(std::span<char>(buf.data(), buf.size()));
  buf.resize(r.n);
  co_return std::make_pair(r, buf);
}

// The data is taken by value, so the bytes outlive the caller's temporary while Write waits for
// the stream to become writable.
boost::asio::awaitable<Result<std::size_t>> writeFrom(std::shared_ptr<StreamIO> s,
                                                      std::string data) {
  co_return co_await s->Write(data);
}

// One console stream on the fake, with the fake's event loop and an io_context running.
class StreamFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<testing::FakeLibvirt>();
    fake_->DefineDomain(std::string(kQemuURI), kDom);
    fake_->StartDomain(kDom);
    loop_ = std::thread([this] {
      while (!done_) (void)fake_->RunEventIteration();
    });
    io_thread_ = std::thread([this] { io_.run(); });
    auto conn = fake_->Open(std::string(kQemuURI));
    ASSERT_TRUE(conn.ok());
    conn_ = *conn;
    auto dom = conn_->LookupByName(kDom);
    ASSERT_TRUE(dom.ok());
    auto stream = (*dom)->OpenConsole("serial0", kConsoleForce | kConsoleSafe);
    ASSERT_TRUE(stream.ok()) << stream.error();
    // The stop token comes from the fixture's own source, so a test can play the stop of the
    // service without stopping the io_context.
    auto s = StreamIO::New(stop_.get_token(), io_.get_executor(), std::move(*stream));
    ASSERT_TRUE(s.ok()) << s.error();
    s_ = *s;
    guest_ = fake_->GuestFd(kDom);
  }
  void TearDown() override {
    // The stream goes first, while both threads still run. done_ must be set before the wake-up: a
    // loop woken earlier could still read false and wait again. Dropping work_ then lets io_.run()
    // return, so that the last join ends.
    s_.reset();
    done_ = true;
    fake_->WakeEventLoop();
    loop_.join();
    work_.reset();
    io_thread_.join();
  }

  StreamIO::ReadResult read(std::size_t room = StreamIO::kChunk,
                            std::chrono::milliseconds limit = 5s) {
    auto f = boost::asio::co_spawn(io_, readInto(s_, room), boost::asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      // A function that returns a value cannot use ASSERT, so the failure is recorded and an empty
      // result goes back. The bytes of a successful read are left in last_.
      ADD_FAILURE() << "Read did not return";
      return {};
    }
    auto [r, bytes] = f.get();
    last_ = bytes;
    return r;
  }
  // Reads until `want` bytes came or an end.
  std::string readAll(std::size_t want) {
    std::string out;
    // One read may return only a part, so reads are joined up. An early end gives a short string,
    // which the caller's comparison reports.
    while (out.size() < want) {
      auto r = read();
      if (r.ended()) break;
      out += last_;
    }
    return out;
  }

  std::shared_ptr<testing::FakeLibvirt> fake_;
  std::shared_ptr<LibvirtConn> conn_;
  std::atomic<bool> done_{false};
  std::thread loop_;
  boost::asio::io_context io_;
  // Without this guard run() would return as soon as no coroutine is pending, and later reads
  // would never be resumed.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread io_thread_;
  std::stop_source stop_;
  std::shared_ptr<StreamIO> s_;
  int guest_ = -1;
  std::string last_;
};

TEST_F(StreamFixture, GuestOutputReachesTheReaderInOrderAndInBoundedChunks) {
  guestWrite(guest_, "ready\r\n");
  EXPECT_EQ(readAll(7), "ready\r\n");

  std::string big;
  // A line has 11 bytes, so the loop stops after 3637 lines with 40007 bytes. The numbers stay
  // within five digits and show any loss or swap.
  for (int i = 0; big.size() < 40000; ++i) big += fmt::format("line {:05d}\n", i);
  std::thread writer([&] { guestWrite(guest_, big); });
  std::string got;
  while (got.size() < big.size()) {
    auto r = read(StreamIO::kChunk);
    ASSERT_FALSE(r.ended());
    ASSERT_LE(r.n, StreamIO::kChunk);
    got += last_;
  }
  writer.join();
  EXPECT_EQ(got, big);
}

TEST_F(StreamFixture, EndOfStreamComesAfterTheBytesBeforeItAndOnlyOnce) {
  guestWrite(guest_, "bye\n");
  // The stop has to come after the 4 bytes are buffered; only then does the test show that an end
  // waits behind data already received.
  ASSERT_TRUE(test::waitUntil([&] { return s_->buffered() == 4; }));
  fake_->StopDomain(kDom);
  EXPECT_EQ(readAll(4), "bye\n");
  auto r = read();
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(r.n, 0u);
  // Every later read sees the same end at once.
  auto again = read(StreamIO::kChunk, 1s);
  EXPECT_TRUE(again.eof);
}

TEST_F(StreamFixture, ReceiveErrorIsHandedOutOnceAndLoggedOnce) {
  kit::log::Capture cap;
  fake_->FailNextRecv(kDom, "internal error: stream broke");
  auto r = read();
  EXPECT_FALSE(r.eof);
  EXPECT_EQ(r.error, "internal error: stream broke");
  // The error stays with the stream: a second read gets the same text at once instead of waiting,
  // but it adds no second log line.
  auto again = read(StreamIO::kChunk, 1s);
  EXPECT_EQ(again.error, "internal error: stream broke");
  int logged = 0;
  for (const auto& l : cap.lines()) logged += l.text == "Read: internal error: stream broke";
  EXPECT_EQ(logged, 1);
}

TEST_F(StreamFixture, ReadAfterCloseEndsAtOnceAndCloseTwiceIsRefused) {
  guestWrite(guest_, "left behind");
  ASSERT_TRUE(test::waitUntil([&] { return s_->buffered() > 0; }));
  kit::log::Capture cap;
  // An empty result means success. Unlike an end from the guest's side, a local close drops the
  // buffered bytes.
  EXPECT_FALSE(s_->Close().has_value());
  auto r = read(StreamIO::kChunk, 1s);
  EXPECT_TRUE(r.eof);
  EXPECT_EQ(r.n, 0u);  // what was buffered is not handed out after a local close
  EXPECT_EQ(s_->Close(), Error{"already closed"});
  EXPECT_TRUE(cap.contains("Close: not closing twice"));
  EXPECT_EQ(fake_->OpenStreams(kDom), 0);
}

TEST_F(StreamFixture, PendingReadEndsWhenTheServiceStops) {
  auto f = boost::asio::co_spawn(io_, readInto(s_, 16), boost::asio::use_future);
  // The timeout proves that the read is really waiting, so it is the stop that ends it.
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  stop_.request_stop();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get().first.eof);
}

TEST_F(StreamFixture, BufferBoundPausesTheCallbackAndResumesItWithoutLosingBytes) {
  // The reader is held: more than the bound arrives from the guest.
  std::string big;
  // The text must be larger than the bound, one chunk and what the terminal itself holds together,
  // or the guest's write would finish and the check of written below would fail.
  for (int i = 0; big.size() < 2 * StreamIO::kPauseAbove; ++i) big += fmt::format("{:07d}\n", i);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    guestWrite(guest_, big);
    written = true;
  });
  ASSERT_TRUE(test::waitUntil([&] { return s_->paused(); }));
  const std::size_t atPause = s_->buffered();
  EXPECT_GT(atPause, StreamIO::kPauseAbove);
  EXPECT_LE(atPause, StreamIO::kPauseAbove + StreamIO::kChunk);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s_->buffered(), atPause);  // paused: nothing more is taken from the guest
  EXPECT_FALSE(written);               // and the guest's output waits

  // Reading has to come before the join, since the writer only gets on when the buffer is drained
  // and the callback resumes.
  const std::string got = readAll(big.size());
  writer.join();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  // Readable, then paused (no events), then readable again, possibly more than once.
  const auto masks = fake_->MaskHistory(kDom);
  ASSERT_GE(masks.size(), 3u);
  EXPECT_EQ(masks[0], kStreamReadable);
  EXPECT_NE(std::find(masks.begin(), masks.end(), 0), masks.end());
  EXPECT_EQ(masks.back() & kStreamReadable, kStreamReadable);
  EXPECT_FALSE(s_->paused());
}

TEST_F(StreamFixture, WriteThatWouldBlockWaitsForTheWritableEvent) {
  fake_->BlockSend(kDom, true);
  auto f = boost::asio::co_spawn(io_, writeFrom(s_, "show version\r"), boost::asio::use_future);
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  const auto masks = fake_->MaskHistory(kDom);
  // While the write waits, the stream asks for both events, so output from the guest is still
  // received.
  EXPECT_EQ(masks.back(), kStreamReadable | kStreamWritable);
  fake_->BlockSend(kDom, false);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto sent = f.get();
  ASSERT_TRUE(sent.ok()) << sent.error();
  // The 13 bytes are the 12 characters of "show version" and the carriage return.
  EXPECT_EQ(*sent, 13u);
  EXPECT_EQ(readGuest(guest_, 13), "show version\r");
  // Interest in the writable event must be dropped after the write, or a stream that can nearly
  // always be written would keep waking the event loop. The mask may change slightly after the
  // write returns, hence the wait.
  ASSERT_TRUE(test::waitUntil(
      [&] { return fake_->MaskHistory(kDom).back() == kStreamReadable; }));
}

TEST_F(StreamFixture, WriteOnAClosedStreamFails) {
  ASSERT_FALSE(s_->Close().has_value());
  auto f = boost::asio::co_spawn(io_, writeFrom(s_, "x"), boost::asio::use_future);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // The write has to finish with an error; on a closed stream no writable event could ever resume
  // it.
  EXPECT_FALSE(f.get().ok());
}

}  // namespace
}  // namespace pkg::ttyplex
