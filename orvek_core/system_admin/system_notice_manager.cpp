/*
 * Creates, edits, lists and deletes notices in the caller's session, and records which users have
 * acknowledged them. Create and update pass their JSON through one checker, which does not accept
 * acknowledgements; those go through their own method, one user at a time. Reading has two views,
 * chosen by whether a user id is given: with one, disabled notices are hidden and the
 * acknowledgement is that user's alone; without one, everything is shown.
 */
#include "orvek_core/system_admin/system_notice_manager.h"

#include <algorithm>
#include <chrono>

#include "orvek_core/system_admin/errors.h"

namespace orvek_core::system_admin {

namespace m = orvek_core::models;

namespace {

// The accepted levels. The error text in apply_notice_fields spells them out again, so a new level
// has to be added in both places.
const std::vector<std::string>& notice_levels() {
  static const std::vector<std::string> levels = {"info", "success", "warning", "error"};
  return levels;
}

// Keys that are absent leave their fields alone, so the same routine serves a new notice and a
// partial edit. The length limits count bytes, so text outside ASCII reaches them with fewer
// characters.
void apply_notice_fields(m::Notice& n, const Dict& data) {
  if (!data.is_object()) throw InvalidAccountData("notice: expected an object");
  for (const auto& [key, value] : data.items()) {
    if (key == "level") {
      if (!value.is_string() ||
          std::find(notice_levels().begin(), notice_levels().end(), value.get<std::string>()) == notice_levels().end())
        throw InvalidAccountData("level: one of info, success, warning, error");
      n.set_level(value.get<std::string>());
    } else if (key == "label") {
      if (!value.is_string() || value.get<std::string>().size() > kMaxNoticeLabel)
        throw InvalidAccountData("label: text of at most " + std::to_string(kMaxNoticeLabel) + " bytes");
      n.set_label(value.get<std::string>());
    } else if (key == "content") {
      if (!value.is_string() || value.get<std::string>().size() > kMaxNoticeContent)
        throw InvalidAccountData("content: text of at most " + std::to_string(kMaxNoticeContent) + " bytes");
      n.set_content(value.get<std::string>());
    } else if (key == "enabled") {
      if (!value.is_boolean()) throw InvalidAccountData("enabled: expected true or false");
      n.set_enabled(value.get<bool>());
    } else if (key == "acknowledged" && value.is_null()) {
      // An edit may carry a null acknowledgement; it changes nothing.
    } else {
      // An "acknowledged" of true or false also ends up here, since only null is let through
      // above.
      throw InvalidAccountData(key + ": not a notice field");
    }
  }
}

std::shared_ptr<m::Notice> notice_or_throw(db::Session& session, const std::string& id) {
  auto n = session.get<m::Notice>(id);
  if (!n) throw NoticeNotFound(id);
  return n;
}

}  // namespace

std::vector<std::shared_ptr<m::Notice>> SystemNoticeManager::get_all_notices(db::Session& session,
                                                                           std::optional<std::string> for_user_id,
                                                                           std::optional<std::string> notice_id) {
  // Only the presence of a user id matters here, not its value: every user sees the same enabled
  // notices.
  auto in_view = [&](const m::Notice& n) { return !for_user_id || n.enabled(); };
  if (notice_id) {
    auto n = session.get<m::Notice>(*notice_id);
    // A user asking for a disabled notice gets the same error as for an unknown id, so the answer
    // does not reveal that it exists.
    if (!n || !in_view(*n)) throw NoticeNotFound(*notice_id);
    return {n};
  }
  auto all = session.filter<m::Notice>(in_view);
  // Oldest first; notices with equal times keep the order the session gave them.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->created() < b->created(); });
  return all;
}

common::Awaitable<std::shared_ptr<m::Notice>> SystemNoticeManager::create_notice(db::Session& session, Dict data) {
  auto n = m::make<m::Notice>();
  // Defaults go in before the data, so a level or enabled flag in the data replaces them.
  n->set_level("info");
  n->set_enabled(true);
  apply_notice_fields(*n, data);
  if (n->label().empty()) throw InvalidAccountData("label: required");
  // Seconds since the system clock's epoch, with the fraction kept, so notices made within one
  // second can still be ordered.
  n->set_created(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Added last, so data that is refused above never puts a notice in the session.
  session.add(n);
  co_return n;
}

// The id and the data are taken by value, so the coroutine owns them however late it runs; the
// session is a reference and must outlive it.
common::Awaitable<std::shared_ptr<m::Notice>> SystemNoticeManager::update_notice(db::Session& session,
                                                                                std::string notice_id, Dict data) {
  auto n = notice_or_throw(session, notice_id);
  apply_notice_fields(*n, data);
  co_return n;
}

std::shared_ptr<m::Notice> SystemNoticeManager::update_acknowledged(const std::shared_ptr<m::Notice>& notice,
                                                                    const Dict& acknowledged,
                                                                    const std::string& actor_user_id) {
  if (!acknowledged.is_boolean()) throw InvalidAccountData("acknowledged: expected true or false");
  if (actor_user_id.empty()) throw InvalidAccountData("acknowledged: no acting user");
  // Works on a copy and sets it back whole, so the other users' entries stay. A notice without an
  // object yet starts from an empty one. With {"u1": true}, a false from u2 gives {"u1": true,
  // "u2": false}.
  Dict ack = notice->acknowledged().is_object() ? notice->acknowledged() : Dict::object();
  ack[actor_user_id] = acknowledged.get<bool>();
  notice->set_acknowledged(std::move(ack));
  return notice;
}

std::shared_ptr<m::Notice> SystemNoticeManager::delete_notice(db::Session& session, std::string notice_id) {
  auto n = notice_or_throw(session, notice_id);
  session.delete_(*n);
  // The shared pointer keeps the record alive, so the caller can still describe the notice it
  // removed.
  return n;
}

Dict SystemNoticeManager::notice_dict(const m::Notice& n, const std::optional<std::string>& for_user_id) {
  Dict out = Dict::object();
  out["id"] = n.id();
  out["level"] = n.level();
  out["label"] = n.label();
  out["content"] = n.content();
  out["enabled"] = n.enabled();
  if (for_user_id) {
    // A user with no entry, or with one that is not a boolean, reads as not acknowledged. find
    // also returns end when the stored value is not an object, so a notice nobody has acknowledged
    // needs no special case.
    auto it = n.acknowledged().find(*for_user_id);
    out["acknowledged"] = it != n.acknowledged().end() && it->is_boolean() && it->get<bool>();
  } else {
    // Without a user id the stored value goes out as it is, with the entries of all users.
    out["acknowledged"] = n.acknowledged();
  }
  return out;
}

}  // namespace orvek_core::system_admin
