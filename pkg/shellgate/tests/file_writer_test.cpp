#include "pkg/shellgate/file_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace shellgate {
namespace {

// Waits (bounded) for the job's descriptor to say it is done.
bool Done(const FileWriteJob& job) {
  pollfd p{.fd = job.done_fd(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 10000) == 1 && job.done();
}

TEST(FileWriteJob, WritesAtTheFilesPositionAndSaysWhenDone) {
  char path[] = "/tmp/file_writer_test_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "head:", 5), 5);
  auto first = std::make_shared<FileWriteJob>(fd, std::string(100000, 'a'));
  ASSERT_TRUE(first->ok());
  SubmitFileWrite(first);
  ASSERT_TRUE(Done(*first));
  EXPECT_EQ(first->error(), 0);
  // The submitter may go away first: the job still writes, through its own descriptor.
  {
    auto second = std::make_shared<FileWriteJob>(fd, "tail");
    ASSERT_TRUE(second->ok());
    SubmitFileWrite(second);
    ASSERT_TRUE(Done(*second));
  }
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 5 + 100000 + 4);
  char buf[5] = {};
  EXPECT_EQ(::pread(fd, buf, 4, 5 + 100000), 4);
  EXPECT_STREQ(buf, "tail");
  ::close(fd);

  // A descriptor not open for writing: the failure comes back.
  const int ro = ::open(path, O_RDONLY | O_CLOEXEC);
  auto bad = std::make_shared<FileWriteJob>(ro, "x");
  ::close(ro);  // the job holds its own
  SubmitFileWrite(bad);
  ASSERT_TRUE(Done(*bad));
  EXPECT_EQ(bad->error(), EBADF);
  ::unlink(path);
}

}  // namespace
}  // namespace shellgate
