#include "pkg/dispatcher/progress.h"

#include <algorithm>

#include "pkg/kit/log.h"

namespace pkg::dispatcher {



std::string ProgressLines::String() const {
  std::string s = "[";
  for (const auto& l : lines) {
    s += l;
    s += ", ";
  }
  s += "]";
  return s;
}

std::size_t ProgressLines::bytes() const {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.size();
  return n;
}

std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 32 && u <= 126) out.push_back(c);
  }
  return out;
}

Progress::Progress(ProgressLines expected)
    : min_length_(kMaxMinLength), expected_(std::move(expected)) {
  for (const auto& l : expected_.lines) min_length_ = std::min(min_length_, l.size());
}

ProgressLines Progress::ParseBody(std::string_view body) {
  ProgressLines out;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    auto nl = body.find('\n', pos);
    auto piece = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!piece.empty()) out.lines.emplace_back(piece);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::size_t Progress::buffered() const {
  std::lock_guard lk(mu_);
  return line_.size();
}

void Progress::Append(std::string_view bytes) {
  line_.append(bytes);
  // A console that never sends a carriage return must not grow the buffer without end; the
  // newest output is what a match can still use.
  if (line_.size() > kLineCap) line_.erase(0, line_.size() - kLineCap);
}

void Progress::ProcessMessage(std::string_view payload, const Key& key,
                              std::vector<Upstream>& matched) {
  std::lock_guard lk(mu_);
  // Console output is never logged (what a user types is echoed in it): sizes only.
  KLOG_V(5, "[{}], [{} bytes], [{} bytes buffered]", KeyText(key), payload.size(), line_.size());
  while (!payload.empty()) {
    auto cr = payload.find('\r');
    if (cr == std::string_view::npos) {
      Append(payload);
      return;
    }
    Append(payload.substr(0, cr));
    CheckLines(key, matched);
    payload.remove_prefix(cr + 1);
  }
}

void Progress::CheckLines(const Key& key, std::vector<Upstream>& matched) {
  // A short line stays and is joined to the next one.
  if (line_.size() < min_length_) return;
  for (const auto& expected : expected_.lines) {
    if (line_.find(expected) != std::string::npos) {
      KLOG_V(2, "checkLines matches \"{}\" for {}", expected, KeyText(key));
      matched.push_back(Upstream{key, Clean(line_)});
      break;
    }
  }
  line_.clear();
}

}  // namespace pkg::dispatcher
