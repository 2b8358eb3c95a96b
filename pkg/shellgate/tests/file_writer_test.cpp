#include "pkg/shellgate/file_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace shellgate {
namespace {

// Waits (bounded) for the writer's descriptor to say the slice is done, and collects it.
std::optional<FileWriter::Outcome> Wait(FileWriter& w) {
  pollfd p{.fd = w.done_fd(), .events = POLLIN, .revents = 0};
  for (int i = 0; i < 100; ++i) {
    if (::poll(&p, 1, 10000) != 1) return std::nullopt;
    if (auto o = w.Collect()) return o;
  }
  return std::nullopt;
}

bool Readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1;
}

// Slices land in order at the file's position, one at a time; each is told done on the same
// descriptor, which is quiet again once the slice is collected.
TEST(FileWriter, WritesSlicesInOrderAndSaysWhenEachIsDone) {
  char path[] = "/tmp/file_writer_test_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "head:", 5), 5);
  auto w = std::make_shared<FileWriter>();
  ASSERT_TRUE(w->ok());
  const int done_fd = w->done_fd();
  const std::size_t big = 4 * kFileWriteStep + 123;
  ASSERT_TRUE(w->Start(fd, std::string(big, 'a')));
  EXPECT_TRUE(w->busy());
  EXPECT_FALSE(w->Start(fd, "x")) << "a second slice while one is out";
  auto first = Wait(*w);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, big);
  EXPECT_EQ(first->error, 0);
  EXPECT_FALSE(w->busy());
  EXPECT_FALSE(Readable(done_fd)) << "still says done after the slice was collected";
  EXPECT_FALSE(w->Collect()) << "collected twice";

  ASSERT_TRUE(w->Start(fd, "tail"));
  EXPECT_EQ(w->done_fd(), done_fd) << "a watched number must stay the writer's";
  ASSERT_TRUE(Wait(*w));
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(5 + big + 4));
  char buf[5] = {};
  EXPECT_EQ(::pread(fd, buf, 4, static_cast<off_t>(5 + big)), 4);
  EXPECT_STREQ(buf, "tail");
  ::close(fd);

  // A descriptor not open for writing: the failure comes back.
  const int ro = ::open(path, O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(w->Start(ro, "x"));
  ::close(ro);  // the writer holds its own
  auto bad = Wait(*w);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->error, EBADF);
  ::unlink(path);
}

// The owner leaves with a slice out (the upload cut short): the writing thread finishes the
// write it is inside, starts no other, and lets go of the file.
TEST(FileWriter, CancelledWriterStopsWritingAndLetsGoOfTheFile) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int capacity = ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kFileWriteStep));
  ASSERT_GE(capacity, static_cast<int>(kFileWriteStep));
  const std::size_t slice = 16 * kFileWriteStep;
  auto w = std::make_shared<FileWriter>();
  ASSERT_TRUE(w->Start(fds[1], std::string(slice, 'z')));
  ::close(fds[1]);  // the writer holds its own
  // The pipe fills and the thread waits inside its next write, as on a disk that holds it.
  int queued = 0;
  for (int i = 0; i < 1000 && queued < capacity; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(::ioctl(fds[0], FIONREAD, &queued), 0);
  }
  ASSERT_EQ(queued, capacity);
  w->Cancel();
  w.reset();

  std::size_t got = 0;
  char buf[16384];
  for (;;) {
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the writer kept the file open";
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  EXPECT_LE(got, static_cast<std::size_t>(capacity) + kFileWriteStep) << "wrote on after it was cancelled";
  ::close(fds[0]);
}

}  // namespace
}  // namespace shellgate
