/*
 * Checks the exact bytes, status and headers that the JSON reply helpers produce. The encoding
 * cases run tables of a value and its expected text, then parse the text again, so an escape that
 * changes the meaning fails as well as a wrong byte. The reply cases fill a fresh HttpResponse and
 * read it back. Log captures tell a repaired text, which logs nothing, from a real encoding
 * failure, which logs one error and answers 500.
 */
#include "pkg/response/response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "pkg/kit/log.h"

namespace pkg::response {
namespace {

namespace http = boost::beast::http;
using nlohmann::ordered_json;

// Has a to_json for ordered_json only, which is enough for the template form of WriteJSONData: it
// assigns the value to an ordered_json before encoding.
struct Link {
  std::string id;
  std::vector<std::string> ports;
};
void to_json(ordered_json& j, const Link& l) { j = ordered_json{{"id", l.id}, {"ports", l.ports}}; }

TEST(JSONdata, KeysInOrderAndDataLeftOutOnlyWhenNull) {
  struct C {
    const char* name;
    JSONdata d;
    std::string json;
  };
  for (const C& c : std::vector<C>{
           {"NoData", {nullptr, "Link 1234 not found", 404}, R"({"text":"Link 1234 not found","code":404})"},
           {"EmptyList", {ordered_json::array(), "", 406}, R"({"data":[],"text":"","code":406})"},
           {"EmptyText", {"", "x", 200}, R"({"data":"","text":"x","code":200})"},
           {"Errors",
            {ordered_json::array({"port missing"}), "invalid link", 406},
            R"({"data":["port missing"],"text":"invalid link","code":406})"},
       }) {
    EXPECT_EQ(EncodeJSON(c.d), c.json + "\n") << c.name;
    // Decodes back to the same record.
    JSONdata back = ordered_json::parse(c.json).get<JSONdata>();
    // In the NoData row the key is absent from the text, so Data must come back as null, while
    // EmptyList and EmptyText must keep their empty value and not collapse to null.
    EXPECT_EQ(back.Data, c.d.Data) << c.name;
    EXPECT_EQ(back.Text, c.d.Text) << c.name;
    EXPECT_EQ(back.Code, c.d.Code) << c.name;
  }
}

TEST(EncodeJSON, EscapesHtmlCharactersAndLineSeparators) {
  struct C {
    ordered_json v;
    std::string out;
  };
  // U+2028 and U+2029 are the bytes e2 80 a8 and e2 80 a9. U+2027 is e2 80 a7, so the neighbours
  // row catches an escape that looks only at the first two bytes.
  for (const C& c : std::vector<C>{
           {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
           {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
           {"\xe2\x80\xa7 \xe2\x82\xac", "\"\xe2\x80\xa7 \xe2\x82\xac\""},  // neighbours stay as they are
           {ordered_json{{"<k>", "&"}}, R"({"\u003ck\u003e":"\u0026"})"},
           {"quote\" back\\ nl\n ctl\x01", R"("quote\" back\\ nl\n ctl\u0001")"},
           {ordered_json::array(), "[]"},
           {ordered_json::object(), "{}"},
           {ordered_json{{"z", 1}, {"a", 2}}, R"({"z":1,"a":2})"},
           {nullptr, "null"},
       }) {
    std::string enc = EncodeJSON(c.v);
    // The newline is part of the encoding; parsing enc below still works because JSON allows
    // trailing whitespace.
    EXPECT_EQ(enc, c.out + "\n");
    // The escapes still decode to the same value.
    EXPECT_EQ(ordered_json::parse(enc), c.v);
  }
}

TEST(WriteJSONData, SuccessSendsStatusUnchangedWithJsonType) {
  HttpResponse res;
  WriteJSONData(res, 201, JSONdata{nullptr, "Link <x> & co created", 201});
  EXPECT_EQ(res.result_int(), 201u);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res.body(), "{\"text\":\"Link \\u003cx\\u003e \\u0026 co created\",\"code\":201}\n");
  EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));

  // The helper does not check the status against Code.
  HttpResponse res2;
  WriteJSONData(res2, 424, JSONdata{nullptr, "x", 200});
  EXPECT_EQ(res2.result_int(), 424u);

  // Any value with a JSON form; an empty list stays a list.
  HttpResponse res3;
  // Selects the template overload, which turns the vector into an ordered_json first; a vector
  // without elements becomes an array, not null.
  WriteJSONData(res3, 200, std::vector<Link>{});
  EXPECT_EQ(res3.body(), "[]\n");
  HttpResponse res4;
  WriteJSONData(res4, 200, std::vector<Link>{{"l1", {"a", "b"}}});
  EXPECT_EQ(res4.body(), "[{\"id\":\"l1\",\"ports\":[\"a\",\"b\"]}]\n");
}

TEST(EncodeJSON, InvalidUtf8BecomesReplacementCharacter) {
  const std::string fffd = "\xef\xbf\xbd";
  struct C {
    const char* name;
    ordered_json v;
    std::string out;
  };
  // One bad sequence can give one or two marks: e2 82 is the start of a three-byte character and
  // yields a single U+FFFD, while c0 and af are each invalid alone and yield two. The '<' after
  // them must still be escaped.
  for (const C& c : std::vector<C>{
           {"LoneByte", "Link \xff not found", "\"Link " + fffd + " not found\""},
           {"CutSequence", "ab\xe2\x82", "\"ab" + fffd + "\""},
           {"Overlong", "\xc0\xaf<", "\"" + fffd + fffd + "\\u003c\""},
           {"Key", ordered_json{{"k\xfe", "\xe2\x82\xac ok"}}, "{\"k" + fffd + "\":\"\xe2\x82\xac ok\"}"},
           {"Nested", ordered_json{{"data", ordered_json::array({"\x80"})}, {"code", 404}},
            "{\"data\":[\"" + fffd + "\"],\"code\":404}"},
       }) {
    std::string enc;
    ASSERT_NO_THROW(enc = EncodeJSON(c.v)) << c.name;
    EXPECT_EQ(enc, c.out + "\n") << c.name;
    EXPECT_TRUE(ordered_json::accept(enc)) << c.name;
  }
  // The record's unordered form takes such text as well.
  nlohmann::json plain = JSONdata{nullptr, "id \xff", 404};
  EXPECT_EQ(plain["text"], "id " + fffd);
  JSONdata back = nlohmann::json{{"text", "k\xfe"}, {"code", 1}}.get<JSONdata>();
  EXPECT_EQ(back.Text, "k" + fffd);

  // Over the helper: the caller's status and a JSON body, not a 500.
  pkg::kit::log::Capture cap;
  HttpResponse res;
  WriteJSONData(res, 404, JSONdata{nullptr, "Link \xff not found", 404});
  EXPECT_EQ(res.result_int(), 404u);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(ordered_json::parse(res.body())["text"], "Link " + fffd + " not found");
  // Replaced bytes do not count as a failure, so no error may reach the log.
  EXPECT_TRUE(cap.lines().empty());
}

TEST(WriteJSONData, EncodingFailureAnswers500InPlainText) {
  struct C {
    const char* name;
    ordered_json v;
    std::string error_part;
  };
  // NaN and the infinities are doubles for which JSON has no notation, here once inside an object
  // and once inside an array.
  for (const C& c : std::vector<C>{
           {"NaN", ordered_json{{"v", std::nan("")}}, "json: unsupported value: NaN"},
           {"Inf", ordered_json::array({-HUGE_VAL}), "json: unsupported value: -Inf"},
       }) {
    // Created anew for each row, so the count of exactly one line below holds per value.
    pkg::kit::log::Capture cap;
    HttpResponse res;
    res.set(http::field::content_type, "application/json");  // whatever was there before
    WriteJSONData(res, 200, c.v);
    EXPECT_EQ(res.result_int(), 500u) << c.name;
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << c.name;
    EXPECT_THAT(res.body(), ::testing::HasSubstr(c.error_part)) << c.name;
    ASSERT_FALSE(res.body().empty());
    EXPECT_EQ(res.body().back(), '\n');
    EXPECT_EQ(res.body().find('{'), std::string::npos) << "nothing of the value is sent";
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].severity, pkg::kit::log::Severity::kError);
    EXPECT_THAT(lines[0].text, ::testing::HasSubstr(c.error_part));
    // The same value thrown by the encoder directly shows that the 500 above comes from
    // WriteJSONData catching it.
    EXPECT_THROW(EncodeJSON(c.v), std::runtime_error) << c.name;
  }
}

}  // namespace
}  // namespace pkg::response
