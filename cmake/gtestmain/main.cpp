// main() of the test programs. It differs from GoogleTest's own in one way: a run in which every
// case passed or skipped but at least one skipped exits with kSkippedExit, which ctest reports as
// skipped. One ctest entry may run a whole test suite, and a skipped case must not make that
// entry read as passed; a failed case still exits 1, so a skip never hides a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {
// The test registration (cmake/helpers.cmake) sets SKIP_RETURN_CODE to the same value.
constexpr int kSkippedExit = 77;
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  if (failed != 0) return failed;
  if (::testing::UnitTest::GetInstance()->skipped_test_count() > 0) return kSkippedExit;
  return 0;
}
