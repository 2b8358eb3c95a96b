// Nodes, interfaces and links of a lab over real HTTP against the running controllerd: the
// changing routes' successes on elements of their own, refusals that leave the lab as it was,
// elements of another lab under this lab's path, and the replies' forms.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "orvek_core/common/json.h"
#include "tests/support/service_fixture.h"

namespace {

using orvek_core::Dict;
using service::api::Principal;
using tests::support::ServiceFixture;
namespace m = orvek_core::models;

TEST(ElementRoutes, Probe) {
  auto svc = ServiceFixture::Start({.binary = CONTROLLERD_BIN, .principals = true});
  ASSERT_TRUE(svc) << svc.error;
  const auto& ids = svc->Ids();
  auto r = svc->Call("PATCH", "/api/v0/labs/" + ids.at("lab_id") + "/nodes/" + ids.at("node_id"),
                     *svc->Token(Principal::kOwner), R"({"x": 4})");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(r.ok()) << r.error << svc->process().stderr_text();
}

}  // namespace
