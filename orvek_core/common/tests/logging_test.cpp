/*
 * Checks the logger from the call to the stored record. Calls go through loggers looked up by
 * module name, and the tests read the result either from a LogCapture, which records while it is
 * in scope, or from an output function installed for the test. The level and the output function
 * are shared by the whole process, so tests that change them set them again before ending.
 */
#include "orvek_core/common/logging.h"

#include <gtest/gtest.h>

#include "orvek_core/common/exceptions.h"

namespace orvek_core::common {
namespace {

constexpr const char* kCore = "orvek_core.controller.core_controller";

TEST(Logging, OneLoggerPerModuleName) {
  // Compares addresses: equal names must give the same logger object, whichever string type was
  // passed.
  EXPECT_EQ(&get_logger(kCore), &get_logger(std::string(kCore)));
  EXPECT_NE(&get_logger(kCore), &get_logger("remarkbox.remarkbox"));
  EXPECT_EQ(get_logger(kCore).name(), kCore);
}

// The capture records logger, level and the rendered text, for every level, whatever the output
// threshold says.
TEST(Logging, CaptureRecordsEveryLevelWithRenderedText) {
  // Puts most of the calls below the output threshold, to show that the capture does not depend on
  // it.
  set_level(LogLevel::kError);
  LogCapture cap;
  const Logger& log = get_logger(kCore);
  log.debug("Restoring node %s", "n1");
  log.info("Lab %s initialized with %d EC mappings", "lab1", 2);
  log.warning("Unable to start node %s: %s", "n1", LLDError("no host"));
  log.error("Heartbeat failure suppressed: %r", LLDError("down"));
  log.critical("flag %s", std::optional<int>());
  set_level(LogLevel::kInfo);

  ASSERT_EQ(cap.records().size(), 5u);
  EXPECT_EQ(cap.records()[0].logger, kCore);
  EXPECT_EQ(cap.records()[0].level, LogLevel::kDebug);
  EXPECT_EQ(cap.records()[0].message, "Restoring node n1");
  EXPECT_TRUE(cap.has(LogLevel::kInfo, "Lab lab1 initialized with 2 EC mappings"));
  EXPECT_TRUE(cap.has(kCore, LogLevel::kWarning, "Unable to start node n1: no host"));
  EXPECT_TRUE(cap.has(LogLevel::kError, "Heartbeat failure suppressed: LLDError('down')"));
  EXPECT_TRUE(cap.has(LogLevel::kCritical, "flag None"));
  EXPECT_FALSE(cap.has("other.module", LogLevel::kCritical, "flag None"));
  EXPECT_EQ(cap.messages(LogLevel::kError).size(), 1u);
}

TEST(Logging, ExceptionAttachesTheHandledError) {
  LogCapture cap;
  try {
    throw ComputeNotSynced("c1");
  } catch (...) {
    // Takes the exception from the surrounding catch block, and records at error level.
    get_logger(kCore).exception("Sync of %s failed", "c1");
  }
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].level, LogLevel::kError);
  EXPECT_EQ(cap.records()[0].message, "Sync of c1 failed");
  EXPECT_EQ(cap.records()[0].exc_text, "ComputeNotSynced: c1");
}

// A wrong template never throws out of a log call; the record keeps what was given.
TEST(Logging, BadTemplateIsRecordedNotThrown) {
  LogCapture cap;
  EXPECT_NO_THROW(get_logger(kCore).info("Port %d required", "x"));
  ASSERT_EQ(cap.records().size(), 1u);
  // The record keeps the template in quotes together with the name of the formatting error.
  EXPECT_NE(cap.records()[0].message.find("'Port %d required'"), std::string::npos);
  EXPECT_NE(cap.records()[0].message.find("TypeError"), std::string::npos);
}

TEST(Logging, OutputHonoursThresholdAndTemplatesWithoutArgsStayVerbatim) {
  std::vector<LogRecord> out;
  // The function refers to the local vector, so it has to be removed before the test returns.
  set_output([&](const LogRecord& r) { out.push_back(r); });
  set_level(LogLevel::kWarning);
  get_logger("x").info("hidden");
  // Read as a template, "% s" would be a conversion in need of an argument.
  get_logger("x").warning("100% shown");  // no arguments: the text is not a template
  set_output(nullptr);
  set_level(LogLevel::kInfo);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].message, "100% shown");
}

TEST(Logging, NestedCapturesEachSeeTheirOwnLife) {
  LogCapture outer;
  get_logger("x").info("one");
  {
    LogCapture inner;
    get_logger("x").info("two");
    // The inner capture starts after "one"; the outer one goes on recording while the inner
    // exists.
    EXPECT_EQ(inner.messages(), std::vector<std::string>{"two"});
  }
  EXPECT_EQ(outer.messages(), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace orvek_core::common
