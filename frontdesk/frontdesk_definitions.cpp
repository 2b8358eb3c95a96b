// Node definitions, image definitions and the drop folder of uploaded disk images. The managers
// hold the definitions the system offers; the core driver keeps each as a file, which is what a
// restart loads. So a change is made in the manager, then written, and a write that fails puts
// the manager back as it was: the two never disagree past the end of an operation.
#include <algorithm>
#include <limits>

#include "frontdesk/frontdesk.h"
#include "orvek_core/common/error_text.h"
#include "orvek_core/common/exceptions.h"
#include "orvek_core/common/logging.h"
#include "orvek_core/common/settings.h"
#include "orvek_core/controller/utils.h"
#include "orvek_core/core_driver/base_driver_accessor.h"
#include "orvek_core/node_definitions/image_definition_manager.h"
#include "orvek_core/node_definitions/models.h"
#include "orvek_core/node_definitions/nd_manager.h"
#include "orvek_core/node_definitions/schemas.h"
#include "orvek_core/system_admin/user_roles.h"

namespace frontdesk {

namespace sa = oc::system_admin;
namespace nd = oc::node_definitions;
namespace c = oc::common;
using sa::NodeDefinitionRoles;

namespace {

const c::Logger& definitions_log() {
  // The reference is bound on the first call and kept, so later calls skip the lookup by name.
  static const auto& log = c::get_logger("frontdesk.frontdesk");
  return log;
}

// Failures of validation and persist that are the definition's own fault: logged without a
// traceback. Anything else is logged with one.
bool expected_failure(const std::exception_ptr& e, bool validation) {
  // Rethrowing is the way to sort an exception_ptr by type. The two cases that return validation
  // are expected only while a definition is being validated; the same exception during the persist
  // step is logged with a traceback.
  try {
    std::rethrow_exception(e);
  } catch (const c::ImageDefinitionNotFound&) {
    return true;
  } catch (const c::ReferencePlatformImageNotFound&) {
    return true;
  } catch (const c::ImageDefinitionInvalid&) {
    return validation;
  } catch (const c::NodeDefinitionNotFound&) {
    return validation;
  } catch (...) {
    return false;
  }
}

void log_failure(std::string_view tmpl, const std::string& id, const std::exception_ptr& e, bool validation) {
  // A cancelled operation says nothing about the definition, so it is not logged. The callers
  // still rethrow it after cleaning up.
  if (c::is_cancellation(e)) return;
  if (expected_failure(e, validation))
    definitions_log().error(tmpl, id, c::text_of(e));
  else
    definitions_log().log_args(c::LogLevel::kError, tmpl, {c::to_pyarg(id), c::to_pyarg(c::text_of(e))}, e);
}

// The id a definition dictionary names, or "" when it names none (the manager refuses it then).
std::string named_id(const Dict& data) {
  if (!data.is_object()) return {};
  // An id that is present but not a string counts as none and also gives "".
  auto it = data.find("id");
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference into data, so an assignment through it changes the caller's dictionary. A
// missing or non-dictionary section throws instead of being created.
Dict& general_section(Dict& data) {
  if (!data.is_object()) throw c::TypeError("a node definition must be a dictionary");
  auto it = data.find("general");
  if (it == data.end() || !it->is_object()) throw c::TypeError("general: expected a dictionary");
  return *it;
}

// The largest size in bytes a boot disk image of `gb` gigabytes may have; 0 for no limit (also
// when the product is beyond any file size).
std::int64_t boot_disk_bytes(std::int64_t gb) {
  const std::int64_t per_gb = c::settings().bytes_in_gb;
  if (gb <= 0 || per_gb <= 0) return 0;
  // Dividing first keeps the product below from overflowing a signed integer. With 1073741824
  // bytes per gigabyte, the largest gb that passes is 8589934591; one more returns 0, which means
  // no limit. A gb of 16 gives 17179869184.
  if (gb > std::numeric_limits<std::int64_t>::max() / per_gb) return 0;
  return gb * per_gb;
}

// The definition's text, written as its file.
Awaitable<void> write_node_file(nd::NodeDefinitionManager& manager, oc::core_driver::BaseDriverAccessor& driver,
                                std::string id) {
  // The text is taken from the manager, not from the caller's data, so the file holds what the
  // manager accepted. The id is a copy owned by this coroutine, while manager and driver are
  // references that must outlive the await.
  Dict text = manager.export_definition(id);
  co_await driver.write_node_definition(id, text.get<std::string>());
}

// Awaits `step`; when it fails, `undo` runs and the failure goes on.
template <class Undo>
Awaitable<void> undone_on_failure(Awaitable<void> step, Undo undo) {
  // The failure is kept here so that undo runs after the handler has ended, and then the same
  // exception goes on to the caller.
  std::exception_ptr failure;
  try {
    co_await std::move(step);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // An exception from undo would replace the original failure. That is why the undo steps used
  // here catch and log their own errors.
  undo();
  std::rethrow_exception(failure);
}

// Puts a changed definition back as it was before an update whose file could not be written
// (the switch of the flag included, so a read-only one goes back too).
template <class Manager>
void restore_definition(Manager& manager, const Dict& before, std::string_view kind) {
  // A failed restore is only logged, so that the caller still learns of the write failure that led
  // here. The log line takes the id from before, and is left with "" if that names none.
  try {
    manager.update_definition(before, true);
  } catch (const std::exception& e) {
    definitions_log().error("Cannot restore %s definition %s: %s", std::string(kind), named_id(before), e.what());
  }
}

}  // namespace

// ---- node definitions

Awaitable<Dict> Frontdesk::get_node_definition_schema(Session& session, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_node_definition_role(session, user_id, NodeDefinitionRoles::ACCESS);
  co_return nd::get_nd_schema();
}

Awaitable<Dict> Frontdesk::export_node_definition(Session& session, std::string def_id, bool to_json,
                                                  std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_node_definition_role(session, user_id, NodeDefinitionRoles::ACCESS);
  co_return nd_manager->export_definition(def_id, to_json);
}

Awaitable<Dict> Frontdesk::export_node_definition_list(Session& session, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_node_definition_role(session, user_id, NodeDefinitionRoles::ACCESS);
  co_return nd_manager->export_definition_list();
}

// data is a reference: the caller sees the cleared flag in it, and must keep it alive until the
// coroutine ends.
Awaitable<void> Frontdesk::create_node_definition(Session& session, Dict& data, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_node_definition_role(session, user_id, NodeDefinitionRoles::CREATE);
  // A new definition starts writable whatever the caller sent. This line also rejects malformed
  // data before the manager is touched.
  general_section(data)["read_only"] = false;
  nd_manager->add_definition(data);
  const std::string id = named_id(data);
  // Without its file the definition would be gone after a restart: it goes now.
  co_await undone_on_failure(write_node_file(*nd_manager, *core_driver(), id), [&] {
    // Caught here so that undone_on_failure can go on to rethrow the write failure.
    try {
      nd_manager->remove_definition(id);
    } catch (const std::exception& e) {
      definitions_log().error("Cannot take back node definition %s: %s", id, e.what());
    }
  });
}

Awaitable<void> Frontdesk::update_node_definition(Session& session, std::string def_id, Dict data,
                                                  std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_node_definition_role(session, user_id, NodeDefinitionRoles::MODIFY);
  const std::string target = named_id(data);
  // The copy has to be taken before update_definition replaces the content, since it is what a
  // failed write restores. For an id the manager does not hold there is nothing to copy, and
  // before stays empty.
  Dict before = nd_manager->contains(target) ? nd_manager->export_definition_dict(target) : Dict();
  nd_manager->update_definition(data);
  // The lambda holds before by reference. That is sound because the await ends before this frame
  // does.
  co_await undone_on_failure(write_node_file(*nd_manager, *core_driver(), def_id),
                             [&] { restore_definition(*nd_manager, before, "node"); });
}

Awaitable<Dict> Frontdesk::update_node_definition_read_only(Session& session, std::string def_id, bool read_only,
                                                            std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_node_definition_role(session, user_id, NodeDefinitionRoles::MODIFY);
  // Passing true asks for a dictionary instead of the text form, which the lookups and the
  // assignment below need.
  Dict definition = nd_manager->export_definition(def_id, true);
  const std::string id = named_id(definition);
  // Refused before anything changes, so neither manager nor file needs undoing.
  if (nd::VIRTUAL_NODES().contains(id)) throw c::NodeDefinitionInvalid::virtual_definition(id);
  // A separate copy, taken while the flag still has its old value; the next line changes only
  // definition.
  const Dict before = definition;
  general_section(definition)["read_only"] = read_only;
  // The second argument is what lets the flag be switched; the plain update in
  // update_node_definition does not pass it.
  nd_manager->update_definition(definition, true);
  co_await undone_on_failure(write_node_file(*nd_manager, *core_driver(), def_id),
                             [&] { restore_definition(*nd_manager, before, "node"); });
  // Reached only when the file was written, so the returned dictionary shows a flag that will
  // survive a restart.
  co_return definition;
}

Awaitable<void> Frontdesk::remove_node_definition(Session& session, std::string def_id,
                                                  std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_node_definition_role(session, user_id, NodeDefinitionRoles::DELETE);
  // Use is looked up before the first removal step, so a definition in use is refused with file
  // and manager both untouched.
  const auto in_use = oc::controller::utils::summarize_definitions_in_use(session, *nd_manager);
  if (in_use.node_definitions.contains(def_id)) throw c::NodeDefinitionInUse(def_id);
  // The file goes first: if this throws, the manager has not been changed and still matches it.
  co_await core_driver()->remove_node_definition(def_id);
  // The exception is carried out of the handler because C++ does not allow co_await inside a catch
  // block, and writing the file back has to be awaited.
  std::exception_ptr failure;
  try {
    nd_manager->remove_definition(def_id);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The manager keeps it (its image definitions still belong to it): so does its file, or the
  // next start would load the image definitions without their node definition.
  if (nd_manager->contains(def_id)) {
    // A failed write-back is logged and swallowed, so the caller gets the reason the removal was
    // refused and not this second error.
    try {
      co_await write_node_file(*nd_manager, *core_driver(), def_id);
    } catch (const std::exception& e) {
      definitions_log().error("Cannot write back node definition %s: %s", def_id, e.what());
    }
  }
  std::rethrow_exception(failure);
}

// ---- image definitions: reads

Awaitable<Dict> Frontdesk::get_image_definition_schema(Session& session, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_node_definition_role(session, user_id, NodeDefinitionRoles::ACCESS);
  co_return nd::get_image_def_schema();
}

Awaitable<Dict> Frontdesk::export_image_definition(Session& session, std::string def_id, bool to_json,
                                                   std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_node_definition_role(session, user_id, NodeDefinitionRoles::ACCESS);
  co_return image_definition_manager().export_definition(def_id, to_json);
}

Awaitable<Dict> Frontdesk::export_image_definitions_for_nd_id(Session& session, std::string def_id,
                                                              std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_node_definition_role(session, user_id, NodeDefinitionRoles::ACCESS);
  // def_id names a node definition here, so the question goes to the node definition manager,
  // unlike the other image definition reads.
  co_return nd_manager->export_image_definition_list_for_nd_id(def_id);
}

Awaitable<Dict> Frontdesk::export_image_definition_list(Session& session, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_node_definition_role(session, user_id, NodeDefinitionRoles::ACCESS);
  co_return image_definition_manager().export_list();
}

// ---- image definitions: changes

Awaitable<void> Frontdesk::create_image_definition(Session& session, Dict& data, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_node_definition_role(session, user_id, NodeDefinitionRoles::CREATE);
  // Checked ahead of the assignment below, which needs a dictionary, and before the manager sees
  // the data.
  if (!data.is_object()) throw c::TypeError("an image definition must be a dictionary");
  data["read_only"] = false;
  // The definition is added before it is validated because _validate_image_definition looks it up
  // in the manager by id. Until validation and write are through, it is there provisionally, and
  // each failure path below takes it out again.
  image_definition_manager().add_definition(data);
  const std::string id = named_id(data);
  std::exception_ptr failure;
  try {
    co_await _validate_image_definition(id);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log_failure("Failed to validate image definition %s: %s", id, failure, true);
    // No file has been written at this point, so taking the entry out of the manager is the whole
    // cleanup.
    image_definition_manager().remove_definition(id);
    std::rethrow_exception(failure);
  }
  try {
    co_await core_driver()->write_image_definition(named_id(data), true);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // With false, an ImageDefinitionInvalid or NodeDefinitionNotFound at this stage is logged with a
  // traceback: validation has already passed, so neither is expected any more.
  log_failure("Failed to persist image definition %s: %s", id, failure, false);
  // The failed write may have left a file behind, so this cleanup covers the driver's side as well
  // as the manager's. It is awaited, hence outside the handler.
  co_await _delete_def_on_failure(id);
  std::rethrow_exception(failure);
}

// Takes back a definition whose write failed, file first and manager entry second. A file that is
// not found is no error here, as the write may have failed before creating it.
Awaitable<void> Frontdesk::_delete_def_on_failure(std::string def_id) {
  try {
    co_await core_driver()->remove_image_definition(def_id);
  } catch (const c::ImageDefinitionNotFound&) {
  }
  image_definition_manager().remove_definition(def_id);
}

// Checks the disk images an already added definition names, and reports a problem by throwing; it
// changes nothing, so removing the definition is left to the caller. Each image must have a
// supported format, and the first must also fit the boot disk size.
Awaitable<void> Frontdesk::_validate_image_definition(std::string def_id) {
  const auto image = image_definition_manager().get_image_definition(def_id);
  const auto node_definition = nd_manager->get_definition(image->node_definition_id());
  // The image definition's own size, 0 included; only when it sets none the node definition's.
  std::int64_t boot_disk_size = 0;
  // Tests whether a size is set, not whether it is nonzero. An own size of 0 therefore beats a
  // node definition's 16 and turns the limit off, while an unset one takes the 16.
  if (auto own = image->boot_disk_size())
    boot_disk_size = *own;
  else
    boot_disk_size = node_definition->get_driver_sim_data_simplified().boot_disk_size.value_or(0);
  const std::int64_t largest = boot_disk_bytes(boot_disk_size);
  const auto& formats = c::settings().supported_image_formats;
  // The order matters: index 0 is the image the size limit below applies to.
  const std::optional<std::string> fields[] = {image->disk_image_filename(), image->disk_image_filename_2(),
                                               image->disk_image_filename_3()};
  for (std::size_t field = 0; field < 3; ++field) {
    const auto& name = fields[field];
    // Unset and empty names are skipped, so a definition that names no disk image passes.
    if (!name || name->empty()) continue;
    // The copy inspected is the copy the persist keeps: one moved into the definition's image
    // folder beforehand wins over an upload of the same name still in the drop folder.
    Dict info;
    try {
      // An image already in place is addressed by its subfolder and name, one in the drop folder
      // by its bare name.
      if (core_driver()->disk_image_in_place(image->disk_subfolder(), *name))
        info = co_await core_driver()->get_image_info(image->disk_subfolder() + "/" + *name, false);
      else
        info = co_await core_driver()->get_image_info(*name);
    } catch (const c::ReferencePlatformImageNotFound&) {
      // Say both places looked at: the user cannot tell which one the name was meant for.
      const auto& store = core_driver()->options();
      throw oc::core_driver::DiskImageNotFound(
          *name, {store.dropfolder_dir / *name, store.images_dir / image->disk_subfolder() / *name});
    }
    // Image information without a format gives "", which is then looked up in the supported list
    // like any other value.
    const std::string format = info.value("format", "");
    if (std::find(formats.begin(), formats.end(), format) == formats.end())
      throw c::ImageDefinitionInvalid::unsupported_format(*name, format, formats);
    // The other two images are checked for format only, as the limit is for the boot disk.
    if (field != 0) continue;
    const std::int64_t virtual_size = info.value("virtual-size", std::int64_t{0});
    // A largest of 0 means no limit and skips the comparison. With a size of 16 and 1073741824
    // bytes per gigabyte, an image of exactly 17179869184 bytes passes and one byte more is
    // refused. A missing virtual-size counts as 0 and passes too.
    if (largest > 0 && largest < virtual_size)
      throw c::ImageDefinitionInvalid::too_large(*name, virtual_size, boot_disk_size);
  }
}

Awaitable<void> Frontdesk::update_image_definition(Session& session, Dict data, std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_node_definition_role(session, user_id, NodeDefinitionRoles::MODIFY);
  auto& manager = image_definition_manager();
  const std::string id = named_id(data);
  // Taken before the update overwrites it, for restore_definition to put back if the write fails.
  // It stays empty when the manager does not know the id.
  Dict before = manager.contains(id) ? manager.export_definition_dict(id) : Dict();
  manager.update_definition(data);
  // Here the driver gets only the id, unlike write_node_file, which hands over the text.
  co_await undone_on_failure(core_driver()->write_image_definition(id),
                             [&] { restore_definition(manager, before, "image"); });
}

Awaitable<Dict> Frontdesk::update_image_definition_read_only(Session& session, std::string def_id, bool read_only,
                                                             std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_node_definition_role(session, user_id, NodeDefinitionRoles::MODIFY);
  auto& manager = image_definition_manager();
  Dict definition = manager.export_definition(def_id, true);
  const Dict before = definition;
  // In an image definition the flag sits at the top level, not under "general" as in a node
  // definition. The copy in before keeps the old value.
  definition["read_only"] = read_only;
  manager.update_definition(definition, true);
  // If the write fails, the manager gets the old flag back and the exception skips the return
  // below, so the caller never receives a flag that was not kept.
  co_await undone_on_failure(core_driver()->write_image_definition(named_id(definition)),
                             [&] { restore_definition(manager, before, "image"); });
  co_return definition;
}

Awaitable<void> Frontdesk::remove_image_definition(Session& session, std::string def_id,
                                                   std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_node_definition_role(session, user_id, NodeDefinitionRoles::DELETE);
  const auto in_use = oc::controller::utils::summarize_definitions_in_use(session, *nd_manager);
  // Refused before the file is touched, so a definition in use stays whole.
  if (in_use.image_definitions.contains(def_id)) throw c::ImageDefinitionInUse(def_id);
  // File before manager: if the driver throws, the manager still has its entry.
  co_await core_driver()->remove_image_definition(def_id);
  image_definition_manager().remove_definition(def_id);
}

// ---- the drop folder

Awaitable<std::vector<std::string>> Frontdesk::image_definition_dropfolder_list(Session& session,
                                                                                std::optional<std::string> user_id) {
  // Listing uploads needs CREATE, not the ACCESS that suffices for reading definitions.
  co_await _user_role_manager()->check_node_definition_role(session, user_id, NodeDefinitionRoles::CREATE);
  co_return co_await core_driver()->list_dropfolder_files();
}

Awaitable<void> Frontdesk::move_uploaded_disk_image(Session& session, std::string source,
                                                    std::optional<std::string> name,
                                                    std::optional<std::string> user_id) {
  co_await _user_role_manager()->check_node_definition_role(session, user_id, NodeDefinitionRoles::CREATE);
  // An unset name is handed on unset, so the driver settles what the file is called.
  co_await core_driver()->move_uploaded_file(std::move(source), std::move(name));
}

Awaitable<void> Frontdesk::image_definition_dropfolder_remove(Session& session, std::string filename,
                                                              std::optional<std::string> user_id) {
  // Removing an upload needs DELETE; the CREATE right that allows listing and moving is not what
  // is checked here.
  co_await _user_role_manager()->check_node_definition_role(session, user_id, NodeDefinitionRoles::DELETE);
  co_await core_driver()->remove_dropfolder_file(std::move(filename));
}

}  // namespace frontdesk
