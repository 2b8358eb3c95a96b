/*
 * Holds the route table to the other tables it must agree with: the rights rows, the frontdesk's
 * operations and the built-in schemas. The first two tests collect names into sets and compare
 * them both ways, so an entry missing on either side fails. The last walks the routes alone and
 * ties body kind to schema and path prefix to caller kind.
 */
#include <set>

#include <gtest/gtest.h>

#include "frontdesk/frontdesk.h"
#include "service/api/route_table.h"
#include "service/api/schemas.h"

namespace {

using namespace service::api;

TEST(RouteTable, EveryRouteHasRightsRowsAndEveryRowARoute) {
  std::set<std::string> keys;
  for (const auto& r : routes()) {
    // insert reports false for a key already in the set, which is how two routes with the same key
    // are caught.
    EXPECT_TRUE(keys.insert(r.key()).second) << "twice: " << r.key();
    EXPECT_TRUE(r.call) << r.key() << " has no binding";
    EXPECT_GT(r.body_cap, 0u) << r.key();
  }
  std::set<std::string> with_rows;
  for (const auto& row : rights_rows()) {
    EXPECT_TRUE(keys.count(row.route)) << "rights row for unknown route " << row.route;
    with_rows.insert(row.route);
  }
  for (const auto& r : routes()) {
    EXPECT_TRUE(with_rows.count(r.key())) << r.key() << " has no rights row";
    if (r.auth == Auth::kUser || r.auth == Auth::kInternalUser) {
      // A user route must be shown to refuse a caller without a token.
      bool refuses = false;
      // One matching row is enough; a row for an expired token does not count.
      for (const auto& row : rights_rows())
        refuses |= row.route == r.key() && row.principal == Principal::kNoToken && row.status == 401;
      EXPECT_TRUE(refuses) << r.key() << " has no 401 row for a missing token";
    }
  }
}

TEST(RouteTable, EveryFrontdeskOperationHasARoute) {
  std::set<std::string> served;
  for (const auto& r : routes()) {
    // A route may have no operation; adding its empty name would fail the reverse check below.
    if (!r.operation.empty()) served.insert(r.operation);
  }
  std::set<std::string> ops;
  for (auto op : frontdesk::Frontdesk::operations()) {
    ops.insert(std::string(op));
    EXPECT_TRUE(served.count(std::string(op))) << "operation " << op << " has no route";
  }
  for (const auto& op : served) EXPECT_TRUE(ops.count(op)) << "route names unknown operation " << op;
}

TEST(RouteTable, BodiesHaveSchemasAndCaps) {
  const auto& schemas = SchemaRegistry::builtin();
  for (const auto& r : routes()) {
    if (r.body == BodyKind::kJson) {
      EXPECT_TRUE(schemas.has(r.body_schema)) << r.key();
    }
    if (r.body == BodyKind::kNone) {
      EXPECT_TRUE(r.body_schema.empty()) << r.key();
    }
    // rfind from position 0 can match only at the start, so this is a prefix test.
    if (r.path.rfind("/api/internal/", 0) == 0) {
      EXPECT_TRUE(r.auth == Auth::kInternal || r.auth == Auth::kInternalUser || r.auth == Auth::kInternalSocket)
          << r.key();
    } else {
      EXPECT_EQ(r.path.rfind("/api/v0/", 0), 0u) << r.key();
    }
  }
}

}  // namespace
