#pragma once
// A GoogleTest fixture whose cases share one headless browser: it starts once per suite (a
// browser takes about a second to come up) and every case starts with an empty console record.
//
//   class MyPages : public tests::support::BrowserSuite {
//     void SetUp() override {
//       BrowserSuite::SetUp();
//       if (IsSkipped() || HasFatalFailure()) return;
//       ... start the server under test ...
//     }
//   };
//   TEST_F(MyPages, Title) { ASSERT_TRUE(browser().Navigate(url)); ... }
//
// Without chromium the cases skip, or fail where skips are not allowed (tests/support/skip.h).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/cdp_client.h"
#include "tests/support/skip.h"

namespace tests::support {

class BrowserSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (!Browser::Installed()) return;
    auto r = Browser::Launch();
    launch_error_ = r.error;
    browser_ = std::move(r.browser);
  }
  static void TearDownTestSuite() { browser_.reset(); }

 protected:
  void SetUp() override {
    if (!Browser::Installed()) ORVEK_SKIP_OR_FAIL("chromium is not installed (scripts/setup installs it)");
    ASSERT_NE(browser_, nullptr) << launch_error_;
    browser_->ClearConsole();
  }
  static Browser& browser() { return *browser_; }

 private:
  static inline std::unique_ptr<Browser> browser_;
  static inline std::string launch_error_;
};

}  // namespace tests::support
