#pragma once
// System notices: made, changed and removed by holders of SYSTEM_NOTICE, read by everybody, and
// acknowledged per user. The content is stored as given (length-capped) and served as JSON text,
// never as HTML.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvek_core/common/async.h"
#include "orvek_core/common/json.h"
#include "orvek_core/db/session.h"
#include "orvek_core/models/models.h"

namespace orvek_core::system_admin {

inline constexpr std::size_t kMaxNoticeContent = 16 * 1024;
inline constexpr std::size_t kMaxNoticeLabel = 256;

class SystemNoticeManager {
 public:
  virtual ~SystemNoticeManager() = default;

  // The notices of a view: every notice when `for_user_id` is absent, the enabled ones otherwise;
  // with `notice_id`, that notice alone (NoticeNotFound when the view has no such notice).
  // Virtual so that tests can see which view is asked for.
  virtual std::vector<std::shared_ptr<models::Notice>> get_all_notices(db::Session& session,
                                                               std::optional<std::string> for_user_id,
                                                               std::optional<std::string> notice_id);
  // data: "level" (info, success, warning, error), "label", "content", "enabled"; InvalidAccountData
  // names a refused field.
  common::Awaitable<std::shared_ptr<models::Notice>> create_notice(db::Session& session, Dict data);
  common::Awaitable<std::shared_ptr<models::Notice>> update_notice(db::Session& session, std::string notice_id,
                                                                   Dict data);
  // Records the acting user's acknowledgement: `actor_user_id` is always the user who acts, also
  // when the caller's view is all notices (no view user).
  std::shared_ptr<models::Notice> update_acknowledged(const std::shared_ptr<models::Notice>& notice,
                                                      const Dict& acknowledged, const std::string& actor_user_id);
  std::shared_ptr<models::Notice> delete_notice(db::Session& session, std::string notice_id);

  // The record as the API shows it; with a view user, "acknowledged" is that user's flag only.
  static Dict notice_dict(const models::Notice& notice, const std::optional<std::string>& for_user_id);
};

}  // namespace orvek_core::system_admin
