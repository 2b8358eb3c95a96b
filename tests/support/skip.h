#pragma once
// Skipping a test that cannot run here, unless skips are not allowed.
//
//   void SetUp() override {
//     ORVEK_REQUIRE_ROOT("needs root for network namespaces");
//     if (::unshare(CLONE_NEWNET) != 0) ORVEK_SKIP_OR_FAIL("needs root for a network namespace");
//   }
//
// Outside CI a test without root skips (ctest lists it as skipped, never as passed). Where the
// environment has ORVEK_NO_SKIP=1 (scripts/test sets it when CI runs as root) the same check
// fails the test: there, a system test that does not run is a fault of the machine or the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tests::support {

inline bool SkipsAreFailures() {
  const char* v = std::getenv("ORVEK_NO_SKIP");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Records what GTEST_SKIP or FAIL would at file:line; the macros below return right after.
inline void SkipOrFail(const char* file, int line, const std::string& why) {
  if (SkipsAreFailures()) {
    const std::string text = why + " (ORVEK_NO_SKIP=1: this test may not be skipped)";
    ::testing::internal::AssertHelper(::testing::TestPartResult::kFatalFailure, file, line, text.c_str()) =
        ::testing::Message();
  } else {
    ::testing::internal::AssertHelper(::testing::TestPartResult::kSkip, file, line, why.c_str()) =
        ::testing::Message();
  }
}

}  // namespace tests::support

// Ends the calling test function (or SetUp) with a skip, or with a failure where skips are not
// allowed. Usable as the body of an unbraced if.
#define ORVEK_SKIP_OR_FAIL(why) return ::tests::support::SkipOrFail(__FILE__, __LINE__, (why))

// Skips (or fails, see above) unless the test runs as root. A statement of its own.
#define ORVEK_REQUIRE_ROOT(why) \
  if (::geteuid() == 0) {       \
  } else                        \
    ORVEK_SKIP_OR_FAIL(why)
