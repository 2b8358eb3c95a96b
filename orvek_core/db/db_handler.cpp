#include "orvek_core/db/db_handler.h"

namespace orvek_core::db {

DbHandler::DbHandler(const std::string& path, GraphOptions options)
    : graph_(std::make_unique<Graph>(path, options)) {}

std::function<Session()> DbHandler::db_session_cls() {
  return [g = graph_.get()] { return Session(*g); };
}

std::shared_ptr<models::BuiltinUser> DbHandler::get_user_by_id(Session& session, std::string_view user_id) {
  return session.get<models::BuiltinUser>(user_id);
}

}  // namespace orvek_core::db
