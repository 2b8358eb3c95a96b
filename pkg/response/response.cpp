#include "pkg/response/response.h"

#include <cmath>
#include <stdexcept>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "pkg/kit/log.h"

namespace pkg::response {

namespace http = boost::beast::http;

void to_json(nlohmann::ordered_json& j, const JSONdata& d) {
  j = nlohmann::ordered_json::object();
  if (!d.Data.is_null()) j["data"] = d.Data;
  j["text"] = d.Text;
  j["code"] = d.Code;
}

void from_json(const nlohmann::ordered_json& j, JSONdata& d) {
  d.Data = j.contains("data") ? j.at("data") : nlohmann::ordered_json();
  d.Text = j.value("text", std::string());
  d.Code = j.value("code", 0);
}

void to_json(nlohmann::json& j, const JSONdata& d) {
  nlohmann::ordered_json o;
  to_json(o, d);
  j = nlohmann::json::parse(o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void from_json(const nlohmann::json& j, JSONdata& d) {
  from_json(nlohmann::ordered_json::parse(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)), d);
}

namespace {

// JSON has no form for NaN and the infinities; writing null in their place would change the
// value silently, so they fail the encoding.
void checkNumbers(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::number_float: {
      double f = v.get<double>();
      if (std::isnan(f)) throw std::runtime_error("json: unsupported value: NaN");
      if (std::isinf(f))
        throw std::runtime_error(f > 0 ? "json: unsupported value: +Inf"
                                       : "json: unsupported value: -Inf");
      break;
    }
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::object:
      for (const auto& e : v) checkNumbers(e);
      break;
    default:
      break;
  }
}

}  // namespace

std::string EncodeJSON(const nlohmann::ordered_json& value) {
  checkNumbers(value);
  // Text is never a reason to fail an answer: reply texts carry what a client sent (an id from a
  // path, a key of a body), and a byte that is not UTF-8 becomes U+FFFD.
  std::string raw;
  try {
    raw = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(e.what());
  }
  // Outside strings the compact form holds none of these bytes, so each one found belongs to a
  // key or a string value and is replaced by its escape.
  std::string out;
  out.reserve(raw.size() + 1);
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xe2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
          out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

void WriteEncodingError(HttpResponse& res, const std::string& error) {
  pkg::kit::log::Error("JSON encoding failed: {}", error);
  res.result(http::status::internal_server_error);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = error + "\n";
  res.prepare_payload();
}

void WriteJSONData(HttpResponse& res, int status, const nlohmann::ordered_json& value) {
  std::string body;
  try {
    body = EncodeJSON(value);
  } catch (const std::exception& e) {
    WriteEncodingError(res, e.what());
    return;
  }
  res.result(static_cast<unsigned>(status));
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  res.prepare_payload();
}

}  // namespace pkg::response
