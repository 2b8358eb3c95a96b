/*
 * Exercises the manager against a scratch directory holding one executable file and one that is
 * not, with lambdas in place of the console dialogue. The helper run drives one coroutine to its
 * end on a private io_context, so the tests stay synchronous. booted_node builds just enough of
 * the model for the serial console check to pass or fail.
 */
#include "orvek_core/config_extraction/config_extraction.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "orvek_core/common/exceptions.h"
#include "orvek_core/models/models.h"

namespace orvek_core::config_extraction {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

template <class T>
T run(common::Awaitable<T> op) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  // The future is ready because io.run returns once no work is left; get rethrows what the
  // coroutine threw, which the refusal and failure tests rely on.
  return fut.get();
}

std::shared_ptr<models::Node> booted_node(bool with_console) {
  auto node = models::make<models::Node>();
  node->set_label("r1");
  auto dep = models::make<models::NodeDeployment>();
  node->set_deployment(dep);
  // The node has a deployment either way, so without a console the refusal comes from the empty
  // device search and not from a missing deployment.
  if (with_console) {
    auto serial = models::make<models::SerialDevice>();
    serial->set_device_number(0);
    serial->set_console_key(models::new_uuid());
    serial->set_node_deployment(dep);
  }
  return node;
}

class ConfigExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("orvek_cx_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "socktty") << "#!/bin/sh\n";
    fs::permissions(dir / "socktty", fs::perms::owner_all);
    std::ofstream(dir / "not-executable") << "x";
    // No execute bit is set for anyone, so on Linux even root fails the X_OK check.
    fs::permissions(dir / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(ConfigExtractionTest, SockttyPresenceIsAnExecutableFile) {
  EXPECT_TRUE(ConfigExtractionManager({.socktty_binary = dir / "socktty"}).socktty_binary_present());
  EXPECT_FALSE(ConfigExtractionManager({.socktty_binary = dir / "missing"}).socktty_binary_present());
  EXPECT_FALSE(
      ConfigExtractionManager({.socktty_binary = dir / "not-executable"}).socktty_binary_present());
  // A searchable directory passes X_OK; the regular-file test is what turns it down.
  EXPECT_FALSE(ConfigExtractionManager({.socktty_binary = dir}).socktty_binary_present());
}

TEST_F(ConfigExtractionTest, ExtractorGetsTheNodeAndItsTestbedData) {
  const models::Node* seen = nullptr;
  Dict seen_data;
  ConfigExtractionManager m({.socktty_binary = dir / "socktty",
                             .extractor = [&](const models::Node& n,
                                              const Dict& q) -> common::Awaitable<std::string> {
                               seen = &n;
                               seen_data = q;
                               co_return std::string("hostname r1\n");
                             }});
  auto node = booted_node(true);
  EXPECT_EQ(run(m.extract_node_config(*node, Dict::parse(R"({"username": "admin"})"))),
            "hostname r1\n");
  // Equal addresses show that the extractor got the caller's node itself, not a copy.
  EXPECT_EQ(seen, node.get());
  EXPECT_EQ(seen_data["username"], "admin");
}

TEST_F(ConfigExtractionTest, RefusedWithoutSockttyExtractorOrConsole) {
  auto extractor = [](const models::Node&, const Dict&) -> common::Awaitable<std::string> {
    co_return std::string("never");
  };
  struct Case {
    const char* name;
    ConfigExtractionOptions options;
    bool console;
  };
  // Each row lacks exactly one requirement, so a refusal can be traced to that one check.
  const std::vector<Case> cases = {
      {"no socktty", {.socktty_binary = dir / "missing", .extractor = extractor}, true},
      {"no extractor", {.socktty_binary = dir / "socktty"}, true},
      {"no console", {.socktty_binary = dir / "socktty", .extractor = extractor}, false},
  };
  for (const auto& c : cases) {
    ConfigExtractionManager m(c.options);
    try {
      // The temporary node lives to the end of the full expression, and run finishes within it, so
      // the coroutine's reference stays valid.
      run(m.extract_node_config(*booted_node(c.console), nullptr));
      ADD_FAILURE() << c.name;
    } catch (const common::ConfigExtractionNotPossible& e) {
      EXPECT_EQ(e.label(), "r1") << c.name;
    }
  }
  // The extractor's own failure reaches the caller unchanged.
  ConfigExtractionManager failing(
      {.socktty_binary = dir / "socktty",
       .extractor = [](const models::Node&, const Dict&) -> common::Awaitable<std::string> {
         // The co_return after the throw is not reached, but it makes the lambda a coroutine, so
         // the error is raised when the result is awaited.
         throw common::RuntimeError("console closed");
         co_return std::string();
       }});
  EXPECT_THROW(run(failing.extract_node_config(*booted_node(true), nullptr)), common::RuntimeError);
}

}  // namespace
}  // namespace orvek_core::config_extraction
