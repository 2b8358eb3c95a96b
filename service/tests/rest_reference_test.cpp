// The REST reference: the committed docs/rest.md is what the route table gives, and a route's
// section carries what a client needs (parameters with types and defaults, body keys, who may
// call, the reply).
#include "service/api/rest_reference.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

using namespace service::api;

// The file is opened in binary and compared as one string, so a changed line ending or a missing
// last newline counts as a difference too. Equal texts return at once, and the line search below
// runs only to make the failure message useful.
TEST(RestReference, CommittedFileIsWhatTheTableGives) {
  std::ifstream in(ORVEK_REST_REFERENCE, std::ios::binary);
  ASSERT_TRUE(in) << ORVEK_REST_REFERENCE << " is missing";
  std::ostringstream committed;
  committed << in.rdbuf();
  const std::string generated = rest_reference();
  if (committed.str() == generated) return;
  // Name the first line that differs, so the failure says what changed.
  std::istringstream a(committed.str()), b(generated);
  // These live outside the loop because the failure message prints them after it: they hold the
  // pair of lines at which the search stopped.
  std::string la, lb;
  int line = 0;
  while (true) {
    ++line;
    // Both reads are made on every pass, with no short circuit between them, so the two streams
    // stay on the same line number.
    const bool more_a = static_cast<bool>(std::getline(a, la)), more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) break;
    // One text ending before the other is a difference as well, for example a section appended to
    // the route table but not yet to the committed file.
    if (!more_a || !more_b || la != lb) break;
  }
  // Every way out of the loop leads here, since the texts are already known to differ.
  FAIL() << "docs/rest.md differs from the route table at line " << line << ":\n  committed: " << la
         << "\n  generated: " << lb
         << "\nRegenerate it: cmake --build --preset test --target rest_reference_doc";
}

// The key is searched with its heading marks, the closing backtick and the newline, so a route
// whose path only begins with this key cannot stand in for it.
TEST(RestReference, EveryRouteHasItsSection) {
  const std::string doc = rest_reference();
  for (const auto& r : routes()) EXPECT_NE(doc.find("#### `" + r.key() + "`\n"), std::string::npos) << r.key();
}

// Runs the generator on a small table, rights rows and schema made here, so the expected lines
// depend on the generator alone and not on the routes the service happens to have.
TEST(RestReference, SectionShowsParametersBodyCallersAndReply) {
  // The properties differ in kind on purpose: a text with length limits, a UUID pattern, an enum,
  // and an array of objects whose nullable member has both a minimum and a description. Each takes
  // a different form in the expected rows below.
  const std::map<std::string, std::string> schemas{{"gadget", R"({
    "title": "A gadget", "type": "object", "additionalProperties": false, "required": ["label"],
    "properties": {
      "label": {"type": "string", "minLength": 1, "maxLength": 64},
      "owner": {"type": "string", "pattern": "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"},
      "mode": {"enum": ["fast", "slow"]},
      "parts": {"type": "array", "maxItems": 4, "items": {"type": "object", "required": ["name"],
                "properties": {"name": {"type": "string"},
                               "size": {"type": ["integer", "null"], "minimum": 1, "description": "MiB"}}}}
    },
    "examples": [{"label": "g1"}]})"}};
  // The first route sets nearly every field that shows in a section, and the second leaves the
  // body, query and reply at their defaults. The cap of 8 * 1024 bytes must come out as "8 KiB".
  std::vector<RouteSpec> table = {
      {.method = http::verb::post,
       .path = "/api/v0/labs/{lab_id}/gadgets/{slot}",
       .auth = Auth::kUser,
       .operation = "make_gadget",
       .call = [](Call&) -> Awaitable<Dict> { co_return Dict(); },
       .query = {{.name = "count", .type = QuerySpec::Type::kInt, .min = 1, .max = 9, .fallback = 2},
                 {.name = "ckey", .type = QuerySpec::Type::kUuid, .required = true}},
       .body = BodyKind::kJson,
       .body_schema = "gadget",
       .reply = ReplyKind::kNoContent,
       .body_cap = 8 * 1024},
      {.method = http::verb::get,
       .path = "/api/internal/gadgets",
       .auth = Auth::kInternal,
       .operation = "list_gadgets",
       .call = [](Call&) -> Awaitable<Dict> { co_return Dict(); }},
  };
  // The five statuses are given by position and appear below as owner, read-only group member,
  // read-write group member, other user and administrator. The expected line also has 401 for no
  // token and for an expired token, which this call does not pass.
  std::vector<RightsRow> rows;
  add_principal_rows(rows, {"POST /api/v0/labs/{lab_id}/gadgets/{slot}", 204, 403, 204, 403, 204});
  // The internal route gets one row by hand, as it is called by a loopback peer and not by the set
  // of users above.
  rows.push_back({"GET /api/internal/gadgets", Principal::kLoopbackPeer, 200});
  const std::string doc = rest_reference(table, rows, schemas);

  // Each piece starts at its heading and runs to the end of the document. If the heading is
  // absent, find gives npos and substr throws, which fails the test.
  const std::string post = doc.substr(doc.find("#### `POST /api/v0/labs/{lab_id}/gadgets/{slot}`"));
  const std::string internal = doc.substr(doc.find("#### `GET /api/internal/gadgets`"));
  // These lines are the generator's exact wording. The `count` row, for instance, joins min 1 and
  // max 9 into "1 to 9" and shows the fallback 2 as the default, and `parts[].size` puts its
  // description before its limit.
  const char* expected_post[] = {
      "Operation `make_gadget`. Caller: a user's bearer token.",
      "| `lab_id` | path | UUID | yes | |",
      "| `slot` | path | text | yes | |",
      "| `count` | query | integer, 1 to 9 | no | `2` |",
      "| `ckey` | query | UUID | yes | |",
      "Body: JSON, schema `gadget` (A gadget), at most 8 KiB. Keys not listed are refused.",
      "| `label` | string | yes | 1 to 64 characters |",
      "| `owner` | UUID text | no | |",
      "| `mode` | one of `\"fast\"`, `\"slow\"` | no | |",
      "| `parts` | array of object | no | at most 4 items |",
      "| `parts[].name` | string | yes | |",
      "| `parts[].size` | integer or null | no | MiB; at least 1 |",
      "Example: `{\"label\":\"g1\"}`",
      "Reply: 204, no body.",
      ("Answers, as the rights test calls it: owner 204, group member read-only 403, group member read-write 204, "
       "other user 403, administrator 204, no token 401, expired token 401."),
  };
  // The added newline pins the end of each line, so extra text after an expected row fails.
  for (const char* line : expected_post) EXPECT_NE(post.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << post;
  EXPECT_NE(internal.find("Caller: a daemon of the system (the unix socket, or the compute secret)."), std::string::npos) << internal;
  EXPECT_NE(internal.find("Answers, as the rights test calls it: loopback peer 200."), std::string::npos) << internal;
  // The API comes first, the internal paths after it, each route once in the index.
  EXPECT_LT(doc.find("## API\n"), doc.find("## Internal paths\n"));
  EXPECT_NE(doc.find("| `POST /api/v0/labs/{lab_id}/gadgets/{slot}` | `make_gadget` |"), std::string::npos);
}

// Uses the real route table and the built-in schemas, because the wording checked here comes from
// their descriptions.
TEST(RestReference, ResourcePoolFieldsSayTheirUnitsAndWhenTheyApply) {
  const std::string doc = rest_reference();
  // A pool's limit and a usage map's count differ for processors: both are spelled out.
  for (const char* route : {"#### `POST /api/v0/resource_pools`", "#### `PATCH /api/v0/resource_pools/{resource_pool_id}`"}) {
    // The window of 2000 characters keeps the search near the route's own heading, so the same row
    // much further down does not count. A section that grows past it needs a larger window.
    const std::string section = doc.substr(doc.find(route), 2000);
    EXPECT_NE(section.find("| `cpus` | integer or null | no | whole processors; at least 0 |"), std::string::npos) << section;
    EXPECT_NE(section.find("| `ram` | integer or null | no | MiB; at least 0 |"), std::string::npos) << section;
    EXPECT_NE(section.find("| `disk_space` | integer or null | no | GB; at least 0 |"), std::string::npos) << section;
  }
  // The newline and two spaces are part of the searched text: wrapping this sentence differently
  // in the reference breaks the match.
  EXPECT_NE(doc.find("A usage map (`/api/v0/resource_pool_usage`) counts `cpus` in hundredths of\n  a processor"),
            std::string::npos);
  // A shared pool (the default) refuses "users": the row says when the key is taken.
  const std::string create = doc.substr(doc.find("#### `POST /api/v0/resource_pools`"), 2000);
  // The row joins the schema's description and its item limit with a semicolon, so a change to
  // either one has to be made here too.
  EXPECT_NE(create.find("| `users` | array of UUID text | no | only with \"shared\" false: the users who get a pool "
                        "each; refused when \"shared\" is true or absent; at most 10000 items |"),
            std::string::npos)
      << create;
}

}  // namespace
