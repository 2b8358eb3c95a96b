/*
 * Maps HTTP requests onto the Snooper and its devices' address tables, and their results onto JSON
 * replies. AddRoutes registers the handlers, which hold the Snooper by reference where they need
 * it. Handlers that work on an address table get the device from FindDevice, and those for a
 * single MAC get its key from MacKey first. Both helpers write the error reply themselves, so a
 * handler that gets nothing back must return without touching the response.
 */
#include "pkg/snooper/api.h"

#include <algorithm>
#include <stdexcept>

#include "pkg/kit/log.h"
#include "pkg/net/logging_handler.h"
#include "pkg/response/response.h"

namespace pkg::snooper {

namespace {

namespace http = pkg::net::http;
namespace log = pkg::kit::log;
using pkg::net::RequestContext;
using pkg::net::Response;
using pkg::response::JSONdata;
using pkg::response::WriteJSONData;
using nlohmann::ordered_json;

constexpr const char* kBase = "/api/snooper";

// A 204 reply carries no content, so whatever body the response held is cleared.
void NoContent(Response& res) {
  res.result(http::status::no_content);
  res.body().clear();
}

// The text goes out as a JSON value, so clients can parse error replies and "OK" like the others.
void Text(Response& res, int status, const std::string& text) { WriteJSONData(res, status, ordered_json(text)); }

bool WantsSort(const RequestContext& c) {
  // Only the presence of the parameter is asked for; its value is not read here.
  if (!c.HasQuery("sort")) return false;
  KLOG_V(2, "sorting output");
  return true;
}

// The device of the {device} parameter, or null after answering 404.
std::shared_ptr<Device> FindDevice(Snooper& s, const RequestContext& c, Response& res) {
  // The shared pointer keeps the device object alive until the handler ends, even if another
  // request stops the device meanwhile.
  auto dev = s.GetDevice(std::string(c.params.Get("device")));
  if (!dev) Text(res, 404, "Can't find device");
  return dev;
}

// The table key of the {macaddress} parameter, or nullopt after answering 406.
std::optional<std::string> MacKey(const RequestContext& c, Response& res) {
  const std::string param(c.params.Get("macaddress"));
  KLOG_V(1, "lookup MAC {}", param);
  auto mac = ParseMac(param);
  if (!mac) {
    Text(res, 406, fmt::format("Can't parse MAC address {}", param));
    return std::nullopt;
  }
  // Writing the parsed bytes out again gives the one spelling the table uses as key:
  // 52-54-00-AA-BB-CC becomes 52:54:00:aa:bb:cc. The raw parameter would miss the record.
  return MacText(*mac);
}

}  // namespace

void AddRoutes(pkg::net::Router& r, Snooper& s) {
  auto path = [](std::string_view tail) { return std::string(kBase) + std::string(tail); };
  auto twin = [](pkg::net::Route route) { route.TrailingSlashTwin(); };

  twin(r.Handle(http::verb::get, path(""), [&s](const RequestContext& c, Response& res) {
    KLOG_V(1, "get all started snoopers");
    std::vector<std::string> names = s.DeviceNames();
    if (WantsSort(c)) std::sort(names.begin(), names.end());
    WriteJSONData(res, 200, ordered_json(names));
  }));

  twin(r.Handle(http::verb::delete_, path(""), [&s](const RequestContext&, Response& res) {
    s.StopAll();
    NoContent(res);
  }));

  pkg::net::AddLoggingRoute(r, 1, 5, path("/logging/{loggingLevel}"));

  r.Handle(http::verb::patch, path("/oui"), [&s](const RequestContext& c, Response& res) {
    std::vector<std::string> texts;
    // Broken JSON, an empty body, a value that is no array and an element that is no string all
    // throw and end as 400. SetOuis therefore gets a completely converted list or is not called.
    try {
      // The lexer ends the input at a NUL byte, which would let anything follow the document.
      if (c.request.body().find('\0') != std::string::npos) throw std::invalid_argument("NUL byte in the body");
      const auto body = nlohmann::json::parse(c.request.body());
      // A JSON null leaves texts empty and so has the same effect as [].
      if (!body.is_null()) texts = body.get<std::vector<std::string>>();
    } catch (const std::exception& e) {
      WriteJSONData(res, 400, JSONdata{nullptr, e.what(), 400});
      return;
    }
    // A value returned by SetOuis is the error text; no value means success.
    if (auto err = s.SetOuis(texts)) {
      WriteJSONData(res, 400, JSONdata{nullptr, *err, 400});
      return;
    }
    Text(res, 200, "OK");
  });

  twin(r.Handle(http::verb::get, path("/configuration"), [&s](const RequestContext&, Response& res) {
    KLOG_V(1, "getting configuration");
    WriteJSONData(res, 200, ConfigJson(s.config()));
  }));
  // The configuration can't be replaced over this route: the body is not even looked at.
  twin(r.Handle(http::verb::post, path("/configuration"), [](const RequestContext&, Response& res) {
    Text(res, 501, "Not Implemented");
  }));

  twin(r.Handle(http::verb::put, path("/{device}"), [&s](const RequestContext& c, Response& res) {
    // An empty text means the device was started; anything else is the reason it was not, and is
    // passed on to the client.
    const std::string failure = s.StartDevice(std::string(c.params.Get("device")));
    if (!failure.empty()) {
      Text(res, 406, failure);
      return;
    }
    Text(res, 200, "OK");
  }));

  twin(r.Handle(http::verb::delete_, path("/{device}"), [&s](const RequestContext& c, Response& res) {
    if (!s.StopDevice(std::string(c.params.Get("device")))) {
      Text(res, 404, "Can't find device");
      return;
    }
    NoContent(res);
  }));

  twin(r.Handle(http::verb::get, path("/{device}/address"), [&s](const RequestContext& c, Response& res) {
    auto dev = FindDevice(s, c, res);
    if (!dev) return;
    KLOG_V(2, "get addresses for device {}", dev->name());
    // An empty table is answered with [] right here, without asking for its records.
    if (dev->table().empty()) {
      WriteJSONData(res, 200, ordered_json::array());
      return;
    }
    WriteJSONData(res, 200, dev->table().RecordsJson(WantsSort(c)));
  }));

  twin(r.Handle(http::verb::delete_, path("/{device}/address"), [&s](const RequestContext& c, Response& res) {
    auto dev = FindDevice(s, c, res);
    if (!dev) return;
    dev->table().Reset();
    NoContent(res);
  }));

  r.Handle(http::verb::get, path("/{device}/address/{macaddress}"), [&s](const RequestContext& c, Response& res) {
    // The MAC is checked before the device, so a malformed one is answered 406 even if the device
    // is unknown as well.
    auto key = MacKey(c, res);
    if (!key) return;
    auto dev = FindDevice(s, c, res);
    if (!dev) return;
    ordered_json record;
    // A MAC that is known but not bound gets 425 instead of 404, so a client can tell "ask again
    // later" from "never seen". record is sent only for kFound.
    switch (dev->table().RecordJson(*key, &record)) {
      case AddressTable::Lookup::kNotFound: return Text(res, 404, "MAC not found");
      case AddressTable::Lookup::kNotBound: return Text(res, 425, "MAC found but not bound yet");
      case AddressTable::Lookup::kFound: return WriteJSONData(res, 200, record);
    }
  });

  r.Handle(http::verb::delete_, path("/{device}/address/{macaddress}"),
           [&s](const RequestContext& c, Response& res) {
             auto key = MacKey(c, res);
             if (!key) return;
             auto dev = FindDevice(s, c, res);
             if (!dev) return;
             // Delete tells whether the key was there, so deleting the same MAC twice gives 404
             // the second time unless it was learnt again in between.
             if (!dev->table().Delete(*key)) return Text(res, 404, "MAC not found");
             NoContent(res);
           });
}

}  // namespace pkg::snooper
