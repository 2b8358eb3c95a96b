#pragma once
// The database handler the controller modules are given: it owns the object graph of the
// controller database and makes sessions over it.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "orvek_core/db/graph.h"
#include "orvek_core/db/session.h"

namespace orvek_core::db {

class DbHandler {
 public:
  // Opens the file (creating and migrating it as needed) and loads the graph.
  explicit DbHandler(const std::string& path, GraphOptions options = {});

  // The session factory: each call makes a new session; destroying the session closes it
  // (undoing whatever it did not commit).
  std::function<Session()> db_session_cls();
  Graph& graph() noexcept { return *graph_; }

  // The user row with that id, or null when there is none.
  std::shared_ptr<models::BuiltinUser> get_user_by_id(Session& session, std::string_view user_id);

 private:
  std::unique_ptr<Graph> graph_;
};

}  // namespace orvek_core::db
