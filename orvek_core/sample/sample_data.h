#pragma once
// The catalogue of sample labs: topology documents shipped inside the service (labs/*.yaml,
// named by their file names), listed and turned into new labs of a user. Lab names come from
// requests: they are looked up in the catalogue only and never reach a file path.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvek_core/common/async.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/json.h"
#include "orvek_core/db/session.h"
#include "orvek_core/models/models.h"

namespace orvek_core::controller {
class CoreController;
}

namespace orvek_core::sample {

class SampleLabNotFound : public common::NotFoundError {
 public:
  explicit SampleLabNotFound(const std::string& lab_name)
      : NotFoundError({common::PyArg::string("Sample lab " + lab_name + " not found")}) {}
  std::string_view name() const noexcept override { return "SampleLabNotFound"; }
};

// (name, YAML text) of every sample, by name (generated at build time).
const std::vector<std::pair<std::string, std::string>>& sample_lab_texts();

// {lab name: {"title", "description", "node_count", "link_count"}}, by name.
Dict get_sample_lab_list();

// A new lab of `user_id` built from the sample, committed. SampleLabNotFound for a name the
// catalogue does not hold.
common::Awaitable<std::shared_ptr<models::Lab>> import_sample_lab(db::Session& session,
                                                                 controller::CoreController& core_controller,
                                                                 std::string lab_name,
                                                                 std::optional<std::string> user_id);

}  // namespace orvek_core::sample
