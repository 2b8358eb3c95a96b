#pragma once
// A REST test suite sharing one controllerd started for the whole suite: starting the service
// (accounts, definitions, seeded rows) costs far more than a request, and the suites' cases only
// read or undo what they change.
//
//   class LabRoutes : public tests::support::SharedServiceSuite<LabRoutes> {
//    public:
//     static ServiceOptions Options() { return {.binary = CONTROLLERD_BIN, .principals = true}; }
//   };

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "service/api/route_table.h"
#include "tests/support/service_fixture.h"

namespace tests::support {

template <class Suite>
class SharedServiceSuite : public ::testing::Test {
 protected:
  struct Reply {
    long status = 0;
    std::string body;
    std::string content_type;
  };

  static void SetUpTestSuite() {
    auto started = ServiceFixture::Start(Suite::Options());
    ASSERT_TRUE(started) << started.error;
    svc_ = std::move(started.fixture);
  }
  static void TearDownTestSuite() { svc_.reset(); }

  // One request with the principal's token; a request that gets no reply fails the test and
  // reads as status 0.
  static Reply call_as(service::api::Principal who, const std::string& method, const std::string& target,
                       const std::string& body = {}) {
    auto r = svc_->Call(method, target, *svc_->Token(who), body);
    EXPECT_TRUE(r.ok()) << method << " " << target << ": " << r.error;
    if (!r.ok()) return {};
    return {r.response.status, r.response.body, std::string(r.response.Header("Content-Type"))};
  }

  static inline std::unique_ptr<ServiceFixture> svc_;
};

}  // namespace tests::support
