/*
 * Carries out the link requests: each operation finds or builds a link in the Fabric and packs the
 * outcome, refusals included, into a Reply. New content passes the schema, the reader and
 * ValidateLink before the fabric mutex is taken, while the checks against other links run under
 * it. A link is first looked up without holding that mutex here, so update and start confirm that
 * it is still filed once they hold it.
 */
#include "pkg/fabric/api.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "pkg/fabric/link_document.h"
#include "pkg/kit/log.h"
#include "pkg/kit/uuid.h"

namespace pkg::fabric {

namespace log = pkg::kit::log;

nlohmann::ordered_json JSONdataValue(int code, std::string text, nlohmann::ordered_json data) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!data.is_null()) j["data"] = std::move(data);
  j["text"] = std::move(text);
  j["code"] = code;
  return j;
}

Reply TextReply(int code, std::string text, nlohmann::ordered_json data) {
  return Reply{code, JSONdataValue(code, std::move(text), std::move(data))};
}

std::string invalidJSON(const std::string& err) { return "Invalid JSON " + err; }

namespace {

Reply NotFound(const std::string& id) { return TextReply(404, fmt::format("Link {} not found", id)); }

Reply LinkReply(int status, const FabricLink& link) { return Reply{status, link.toJson()}; }

// "Link data not unique", and which port holds a key that is taken already.
Reply NotUnique(const std::string& clash) {
  if (clash.empty()) return TextReply(406, "Link data not unique");
  return TextReply(406, fmt::format("Link data not unique: {}", clash));
}

// The link filed under id, looked up again under the fabric mutex: a request that found it may
// have lost it to a concurrent delete.
bool StillFiled(Fabric& f, const std::shared_ptr<FabricLink>& link) {
  // Pointers are compared, not just ids: a link deleted and created again under the same id is
  // another object, and the old one counts as gone.
  return f.filed(link->id()) == link;
}

PortMaker MakerFor(Fabric& f, const std::string& linkId) {
  // linkId is copied into the maker but f is held by reference, so the maker must not outlive the
  // fabric.
  return [&f, linkId](const PortDocument& doc) { return f.getPortHandler(doc, linkId); };
}

}  // namespace

// A parse error is answered before any schema errors, both with 406. On success refusal is a
// default Reply with status 200, so callers have to test document, not refusal.
Validated getValidatedData(const Fabric& f, std::string_view body, bool errorsAsData) {
  if (body.size() > kMaxBody) body = body.substr(0, kMaxBody);
  auto outcome = f.validator().check(body);
  if (outcome.parseError) return {std::nullopt, TextReply(406, invalidJSON(*outcome.parseError))};
  if (!outcome.errors.empty()) {
    if (errorsAsData) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (auto& e : outcome.errors) list.push_back(e);
      return {std::nullopt, TextReply(406, "link does not validate", std::move(list))};
    }
    std::string text = "The data is not valid. see errors:\n";
    for (auto& e : outcome.errors) text += fmt::format("- {}\n", e);
    return {std::nullopt, TextReply(406, text)};
  }
  return {std::move(outcome.document), {}};
}

Reply ListLinks(Fabric& f, bool sort) {
  auto links = f.snapshot();
  if (sort) {
    std::sort(links.begin(), links.end(), [](const auto& a, const auto& b) { return a->id() < b->id(); });
  }
  // Starting from an array makes an empty fabric answer [] and not null.
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (auto& l : links) arr.push_back(l->toJson());
  return Reply{200, std::move(arr)};
}

Reply GetLink(Fabric& f, const std::string& id) {
  auto link = f.findLink(id);
  if (!link) return NotFound(id);
  return LinkReply(200, *link);
}

// Builds the whole draft before locking, so slow parsing does not hold up other requests. A failed
// registration erases the new link again, so a refused request leaves nothing filed.
Reply CreateLink(Fabric& f, std::string_view body) {
  LinkDraft draft;
  draft.id = pkg::kit::NewUuidString();
  auto checked = getValidatedData(f, body, true);
  if (!checked.document) return checked.refusal;
  if (auto err = UnmarshalLink(*checked.document, draft, MakerFor(f, draft.id))) {
    return TextReply(406, invalidJSON(*err));
  }
  if (auto err = ValidateLink(draft.left.get(), draft.right.get())) return TextReply(406, *err);

  std::lock_guard lk(f.mu());
  // A filed link is never replaced: it may be running or hold resource keys.
  if (f.contains(draft.id)) return TextReply(406, fmt::format("Link {} already exists", draft.id));
  if (auto err = f.selfDestination(draft.left.get(), draft.right.get(), nullptr)) return TextReply(406, *err);
  auto link = f.create(draft.id);
  link->setContent(std::move(draft.name), std::move(draft.left), std::move(draft.right), false);
  std::string clash;
  if (!f.registerLink(*link, &clash)) {
    f.erase(link->id());
    return NotUnique(clash);
  }
  return LinkReply(201, *link);
}

// Swaps the content of a link that is not running and keeps its id: the id comes from the request,
// and draft.id is not read.
Reply UpdateLink(Fabric& f, const std::string& id, std::string_view body) {
  auto link = f.findLink(id);
  if (!link) return NotFound(id);
  auto refuseRunning = [&] { return TextReply(424, fmt::format("Link {} is running, stop it first", id)); };
  // This is only an early answer. The link could be started while the document is being checked,
  // so running() is asked again under the mutex.
  if (link->running()) return refuseRunning();
  // The update is checked like a creation: bounded body, schema, then the reader.
  auto checked = getValidatedData(f, body, true);
  if (!checked.document) return checked.refusal;
  LinkDraft draft;
  if (auto err = UnmarshalLink(*checked.document, draft, MakerFor(f, link->id()))) {
    return TextReply(406, invalidJSON(*err));
  }
  if (auto err = ValidateLink(draft.left.get(), draft.right.get())) return TextReply(406, *err);

  std::unique_lock lk(f.mu());
  f.awaitStart(lk, link.get());
  if (!StillFiled(f, link)) return NotFound(id);
  if (link->running()) return refuseRunning();
  if (auto err = f.selfDestination(draft.left.get(), draft.right.get(), link.get())) return TextReply(406, *err);
  // The old keys are released first, since an update that keeps one of its ports could otherwise
  // clash with the link's own registration. The selfDestination check comes earlier, so its
  // refusal leaves the link untouched.
  f.unregister(*link);
  auto previous = link->takeContent();
  link->setContent(std::move(draft.name), std::move(draft.left), std::move(draft.right), false);
  std::string clash;
  if (!f.registerLink(*link, &clash)) {
    // Takes the refused content out, puts the previous content back and registers its keys again.
    // The mutex is held throughout, so no other holder of it meets the link half changed.
    link->takeContent();
    link->setContent(std::move(previous.name), std::move(previous.left), std::move(previous.right), false);
    f.registerLink(*link);
    return NotUnique(clash);
  }
  link->touch();
  return LinkReply(200, *link);
}

Reply DeleteLink(Fabric& f, const std::string& id) {
  auto link = f.findLink(id);
  if (!link) return NotFound(id);
  if (auto err = f.deleteLink(id)) return TextReply(406, fmt::format("Link {} could not be deleted: {}", id, *err));
  return Reply{204, std::nullopt};
}

// Works through a snapshot, so links created meanwhile stay. The first real failure ends the loop,
// and links deleted before it are not restored.
Reply DeleteAllLinks(Fabric& f) {
  for (auto& link : f.snapshot()) {
    auto err = f.deleteLink(link->id());
    // Another request deleted it since the snapshot: it is gone, which is what was asked.
    if (err && *err == kLinkNotFound) continue;
    if (err) return TextReply(406, fmt::format("Link {} could not be deleted: {}", link->id(), *err));
  }
  return Reply{204, std::nullopt};
}

Reply StartLink(Fabric& f, const std::string& id) {
  auto link = f.findLink(id);
  if (!link) return NotFound(id);
  std::unique_lock lk(f.mu());
  // lk is handed over so that the wait can let go of the mutex. The link found above may be
  // deleted in that time, hence the StillFiled check after it.
  f.awaitStart(lk, link.get());
  if (!StillFiled(f, link)) return NotFound(id);
  // The setup may wait for a peer: other calls go on meanwhile.
  if (auto err = f.startUnlocked(lk, *link)) return TextReply(406, fmt::format("Link didn't start: {}", *err));
  return LinkReply(200, *link);
}

Reply StopLink(Fabric& f, const std::string& id) {
  auto link = f.findLink(id);
  if (!link) return NotFound(id);
  std::unique_lock lk(f.mu());
  f.awaitStart(lk, link.get());
  if (link->running()) link->stop();
  return LinkReply(200, *link);
}

Reply ResetLinkStats(Fabric& f, const std::string& id) {
  auto link = f.findLink(id);
  if (!link) return NotFound(id);
  link->resetStats();
  return TextReply(200, "OK");
}

// Runs the schema check only. UnmarshalLink and ValidateLink are not called, so a document that
// gets OK here can still be refused by CreateLink.
Reply ValidateDocument(Fabric& f, std::string_view body) {
  auto checked = getValidatedData(f, body, false);
  if (!checked.document) return checked.refusal;
  return TextReply(200, "OK");
}

// Gathers process facts from /proc, getrlimit and the fabric's start time. When /proc or getrlimit
// fails, the failure is logged, the members that depend on it are left out or defaulted, and the
// reply is still 200.
Reply Status(Fabric& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  pid_t pid = ::getpid();
  j["pid"] = pid;
  std::string procStatus;
  std::int64_t fdSize = 0, threads = 0;
  {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    if (!in) {
      log::Error("open /proc/{}/status: no such file or directory", pid);
    } else {
      std::stringstream ss;
      ss << in.rdbuf();
      procStatus = ss.str();
      static const std::regex kFdSize("FDSize:\\s([0-9]+)");
      static const std::regex kThreads("Threads:\\s([0-9]+)");
      std::smatch m;
      if (std::regex_search(procStatus, m, kFdSize)) fdSize = std::stoll(m[1].str());
      if (std::regex_search(procStatus, m, kThreads)) threads = std::stoll(m[1].str());
    }
  }
  rlimit rl{};
  std::uint64_t fdCur = 0, fdMax = 0;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    log::Error("getrlimit: {}", std::strerror(errno));
  } else {
    fdCur = rl.rlim_cur;
    fdMax = rl.rlim_max;
  }
  // The value is the thread count from /proc. If that could not be read, threads is 0 and 1 is
  // reported, as at least the calling thread exists.
  j["goroutines"] = std::max<std::int64_t>(threads, 1);
  if (fdCur) j["fd_cur"] = fdCur;
  if (fdMax) j["fd_max"] = fdMax;
  if (!procStatus.empty()) j["proc_status"] = procStatus;
  if (fdSize) j["status_fd_max"] = fdSize;
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - f.startTime()).count();
  // Uptime is in whole seconds, so during the first one it is 0 and the member is left out.
  if (uptime > 0) j["uptime"] = uptime;
  j["started_at"] = FormatJSONTime(f.startTime());
  return Reply{200, std::move(j)};
}

}  // namespace pkg::fabric
