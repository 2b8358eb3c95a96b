/*
 * Turns event records into dictionaries and log text. Each record's as_dict fills in its own
 * fields and ends with with_timestamp, which adds the ISO time; py_str goes through the virtual
 * as_dict and leaves that time out again. split_enum_names supplies the name tables that the
 * header indexes by enumerator value.
 */
#include "orvek_core/common/events.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "orvek_core/common/pyformat.h"

namespace orvek_core::common {

namespace detail {
std::vector<std::string> split_enum_names(std::string_view names_text) {
  std::vector<std::string> names;
  std::string cur;
  for (char c : names_text) {
    if (c == ',') {
      names.push_back(cur);
      cur.clear();
    } else if (c != ' ' && c != '\n' && c != '\t') {
      cur += c;
    }
  }
  // The last name has no comma after it. A trailing comma adds no empty entry, while "A,,B" does
  // keep one in the middle.
  if (!cur.empty()) names.push_back(cur);
  return names;
}
}  // namespace detail

std::string Event::py_str() const {
  Dict d = as_dict();
  std::string out(event_name());
  out += '(';
  bool first = true;
  for (auto it = d.begin(); it != d.end(); ++it) {
    if (it.key() == "timestamp") continue;
    if (!first) out += ", ";
    first = false;
    out += it.key();
    out += '=';
    out += py_repr_json(it.value());
  }
  out += ')';
  return out;
}

std::string iso_timestamp(TimePoint t) {
  using namespace std::chrono;
  // floor rounds towards the past, so micros stays within 0 to 999999 even before 1970: -0.25 s
  // gives second -1 and 750000.
  auto secs = floor<seconds>(t);
  auto micros = duration_cast<microseconds>(t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  // The padding to six digits matters: 42 microseconds must appear as .000042, not .42.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  return buf;
}

double BaseEvent::timestamp() const noexcept {
  // Right only while TimePoint counts microseconds: 1500000 ticks give 1.5.
  return static_cast<double>(time_.time_since_epoch().count()) / 1e6;
}

std::string BaseEvent::isotimestamp() const { return iso_timestamp(time_); }

Dict BaseEvent::with_timestamp(Dict fields) const {
  fields["timestamp"] = isotimestamp();
  return fields;
}

Dict LldEvent::as_dict() const {
  Dict d = Dict::object();
  d["id"] = id;
  d["event_type"] = event_type;
  // Absent data leaves the key out, whereas an empty dictionary is still written.
  if (data) d["data"] = *data;
  return with_timestamp(std::move(d));
}

Dict LldNodeEvent::as_dict() const {
  Dict d = Dict::object();
  d["id"] = id;
  d["event_type"] = event_type;
  d["node_id"] = node_id;
  return with_timestamp(std::move(d));
}

Dict BootProgressCompletedEvent::as_dict() const {
  Dict d = Dict::object();
  d["node_id"] = node_id;
  d["method"] = method;
  return with_timestamp(std::move(d));
}

Dict PcapEvent::as_dict() const {
  Dict d = Dict::object();
  d["event_type"] = event_type;
  d["lab_id"] = lab_id;
  d["link_id"] = link_id;
  d["link_capture_key"] = link_capture_key;
  return with_timestamp(std::move(d));
}

Dict LinkConditionEvent::as_dict() const {
  Dict d = Dict::object();
  d["lab_id"] = lab_id;
  d["link_id"] = link_id;
  d["conditioning"] = conditioning;
  return with_timestamp(std::move(d));
}

Dict SystemEvent::as_dict() const {
  Dict d = Dict::object();
  d["event_type"] = event_type;
  d["message"] = message;
  d["data"] = data;
  return with_timestamp(std::move(d));
}

}  // namespace orvek_core::common
