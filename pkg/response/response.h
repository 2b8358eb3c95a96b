#pragma once
// The one way the daemons write a JSON reply, and their status/error record.
#include <string>
#include <utility>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

namespace pkg::response {

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Status and error reply: {"data": ..., "text": "...", "code": N}. "data" is left out only when
// Data is null; an empty list or text is written.
struct JSONdata {
  nlohmann::ordered_json Data;  // null: no payload
  std::string Text;
  int Code = 0;
};
void to_json(nlohmann::ordered_json& j, const JSONdata& d);
void from_json(const nlohmann::ordered_json& j, JSONdata& d);
void to_json(nlohmann::json& j, const JSONdata& d);
void from_json(const nlohmann::json& j, JSONdata& d);

// One JSON value and a newline, with <, >, & inside strings written as \u003c, \u003e, \u0026 and
// U+2028/U+2029 as \u2028/\u2029. Bytes that are not valid UTF-8 in keys and strings are written
// as U+FFFD. Throws std::runtime_error (its what() is the error text) when the value cannot be
// encoded (a non-finite number).
std::string EncodeJSON(const nlohmann::ordered_json& value);
template <class T>
std::string EncodeJSON(const T& value) {
  return EncodeJSON(nlohmann::ordered_json(value));
}

// Writes the whole answer: on success status unchanged, Content-Type "application/json" and the
// encoding; on an encoding failure the error is logged and the answer is 500 with the error text
// as plain text.
void WriteJSONData(HttpResponse& res, int status, const nlohmann::ordered_json& value);
// The 500 answer of an encoding failure.
void WriteEncodingError(HttpResponse& res, const std::string& error);

// Any value with a JSON form (to_json).
template <class T>
void WriteJSONData(HttpResponse& res, int status, const T& value) {
  nlohmann::ordered_json j;
  try {
    j = value;
  } catch (const std::exception& e) {
    WriteEncodingError(res, e.what());
    return;
  }
  WriteJSONData(res, status, j);
}

}  // namespace pkg::response
