// Annotations and smart annotations: creation, change and removal with their lab events.
//
// Request data reaches a record only through one table per model: field name -> typed value
// check and setter. "id" and "lab_id" are in no table, so parameters can neither write onto
// another record nor move one to another lab. Every parameter is checked before anything is
// built, added or changed, so a refusal leaves the session and the lab's events as they were.
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_core/controller/core_controller.h"
#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/models.h"

namespace orvek_core::controller {
namespace {

using common::InvalidAnnotationParameter;

// Turns request parameters into changes of annotation records and stores a lab event beside them.
// A field table ties a request key to check, set and copy functions of one type; the checks must
// have passed before the setters run, because the setting step looks fields up without testing the
// result. Creation fills a new record, joins it to its lab and adds it to the session, while a
// change is worked out on a copy and merged after its event is stored. Smart annotations take the
// same path with a rule on tags, and are created or dropped as node tags change.
[[noreturn]] void annotation_bad_value(std::string_view field, std::string_view expected) {
  throw InvalidAnnotationParameter("Invalid value for annotation field " + std::string(field) +
                                   ": expected " + std::string(expected));
}

// Reads a parameter value as the column's type; anything else is refused, never converted.
template <class V>
struct AnnotationParam;

template <>
struct AnnotationParam<std::string> {
  static std::string read(std::string_view field, const Dict& v) {
    if (!v.is_string()) annotation_bad_value(field, "text");
    return v.get<std::string>();
  }
};
// Whole numbers pass too, so 3 is read as 3.0; text such as "3" is refused.
template <>
struct AnnotationParam<double> {
  static double read(std::string_view field, const Dict& v) {
    if (!v.is_number()) annotation_bad_value(field, "a number");
    return v.get<double>();
  }
};
template <>
struct AnnotationParam<std::int64_t> {
  static std::int64_t read(std::string_view field, const Dict& v) {
    // The unsigned range is tested first because a value above the signed maximum still counts as
    // an integer to the JSON library. 9223372036854775808, one past the maximum, would otherwise
    // come out of the signed read as a negative number.
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      annotation_bad_value(field, "an integer");
    // A floating value is refused even when it is whole: 3.0 is no integer here, while 3 is.
    if (!v.is_number_integer()) annotation_bad_value(field, "an integer");
    return v.get<std::int64_t>();
  }
};
template <>
struct AnnotationParam<bool> {
  static bool read(std::string_view field, const Dict& v) {
    if (!v.is_boolean()) annotation_bad_value(field, "true or false");
    return v.get<bool>();
  }
};
// Null is a value of its own for an optional column: it clears the field. A column of a plain type
// has no such wrapper, so null fails its type check instead.
template <class T>
struct AnnotationParam<std::optional<T>> {
  static std::optional<T> read(std::string_view field, const Dict& v) {
    if (v.is_null()) return std::nullopt;
    return AnnotationParam<T>::read(field, v);
  }
};

// One row of a field table. The functions are plain pointers without captured state, so fields of
// different value types fit in one vector and the type is known only inside the functions.
template <class Row>
struct AnnotationField {
  std::string_view name;
  // Reads the value and drops the result; it exists for the exception that a wrong type raises.
  void (*check)(std::string_view name, const Dict& value);
  // Reads the value again with the same reader as the check, so a value that passed the check is
  // also accepted here.
  void (*apply)(std::string_view name, Row& row, const Dict& value);
  // Goes through getter and setter directly, with no parameter value and so no type check.
  void (*copy)(Row& to, const Row& from);
};

// The getter and setter are template arguments, not function arguments, so the lambdas capture
// nothing and convert to plain function pointers. The value type V must match both signatures: a
// getter that returns another type, or that is not noexcept, does not compile.
template <class Row, class V, const V& (Row::*Get)() const noexcept, void (Row::*Set)(V)>
AnnotationField<Row> annotation_field(std::string_view name) {
  return {name,
          [](std::string_view n, const Dict& v) { (void)AnnotationParam<V>::read(n, v); },
          [](std::string_view n, Row& row, const Dict& v) { (row.*Set)(AnnotationParam<V>::read(n, v)); },
          [](Row& to, const Row& from) { (to.*Set)((from.*Get)()); }};
}

// Derives the request key, getter and setter from one name, so they cannot drift apart. For x1
// that gives the key "x1" with the members x1 and set_x1. The Type argument decides whether null
// is accepted: OptReal takes it, double does not.
#define ORVEK_ANNOTATION_FIELD(Row, Type, name) \
  annotation_field<models::Row, Type, &models::Row::name, &models::Row::set_##name>(#name)

using OptText = std::optional<std::string>;
using OptReal = std::optional<double>;
using OptInt = std::optional<std::int64_t>;

const std::vector<AnnotationField<models::Annotation>>& annotation_fields() {
  // Built on the first call and constant afterwards, so pointers to its entries stay valid for the
  // life of the program. A column missing here has two effects: parameters cannot set it, and
  // changed_annotation_copy does not carry its stored value over.
  static const std::vector<AnnotationField<models::Annotation>> fields = {
      ORVEK_ANNOTATION_FIELD(Annotation, std::string, type),
      ORVEK_ANNOTATION_FIELD(Annotation, double, x1),
      ORVEK_ANNOTATION_FIELD(Annotation, double, y1),
      ORVEK_ANNOTATION_FIELD(Annotation, OptReal, x2),
      ORVEK_ANNOTATION_FIELD(Annotation, OptReal, y2),
      ORVEK_ANNOTATION_FIELD(Annotation, OptReal, rotation),
      ORVEK_ANNOTATION_FIELD(Annotation, std::int64_t, z_index),
      ORVEK_ANNOTATION_FIELD(Annotation, OptInt, thickness),
      ORVEK_ANNOTATION_FIELD(Annotation, OptInt, border_radius),
      ORVEK_ANNOTATION_FIELD(Annotation, OptText, color),
      ORVEK_ANNOTATION_FIELD(Annotation, OptText, border_color),
      ORVEK_ANNOTATION_FIELD(Annotation, OptText, border_style),
      ORVEK_ANNOTATION_FIELD(Annotation, OptText, text_content),
      ORVEK_ANNOTATION_FIELD(Annotation, OptText, text_font),
      ORVEK_ANNOTATION_FIELD(Annotation, OptInt, text_size),
      ORVEK_ANNOTATION_FIELD(Annotation, OptText, text_unit),
      ORVEK_ANNOTATION_FIELD(Annotation, bool, text_bold),
      ORVEK_ANNOTATION_FIELD(Annotation, bool, text_italic),
      ORVEK_ANNOTATION_FIELD(Annotation, OptText, line_start),
      ORVEK_ANNOTATION_FIELD(Annotation, OptText, line_end),
  };
  return fields;
}

// The same rules as for annotation_fields hold here. The tag is listed although it cannot be
// changed later, because creation sets it through this table and a changed copy needs it copied.
const std::vector<AnnotationField<models::SmartAnnotation>>& smart_annotation_fields() {
  static const std::vector<AnnotationField<models::SmartAnnotation>> fields = {
      ORVEK_ANNOTATION_FIELD(SmartAnnotation, std::string, tag),
      ORVEK_ANNOTATION_FIELD(SmartAnnotation, OptText, label),
      ORVEK_ANNOTATION_FIELD(SmartAnnotation, bool, is_on),
      ORVEK_ANNOTATION_FIELD(SmartAnnotation, OptInt, padding),
      ORVEK_ANNOTATION_FIELD(SmartAnnotation, OptInt, group_distance),
      ORVEK_ANNOTATION_FIELD(SmartAnnotation, OptInt, thickness),
      ORVEK_ANNOTATION_FIELD(SmartAnnotation, OptReal, tag_offset_x),
      ORVEK_ANNOTATION_FIELD(SmartAnnotation, OptReal, tag_offset_y),
      ORVEK_ANNOTATION_FIELD(SmartAnnotation, OptInt, tag_size),
      ORVEK_ANNOTATION_FIELD(SmartAnnotation, std::int64_t, z_index),
      ORVEK_ANNOTATION_FIELD(SmartAnnotation, OptText, fill_color),
      ORVEK_ANNOTATION_FIELD(SmartAnnotation, OptText, border_color),
      ORVEK_ANNOTATION_FIELD(SmartAnnotation, OptText, border_style),
  };
  return fields;
}

#undef ORVEK_ANNOTATION_FIELD

// Scans the table from the front and compares names exactly, including case. Null means the name
// is unknown, which the checking step turns into a refusal.
template <class Row>
const AnnotationField<Row>* annotation_field_named(const std::vector<AnnotationField<Row>>& table,
                                                   std::string_view name) {
  for (const auto& f : table)
    if (f.name == name) return &f;
  return nullptr;
}

// Checks every parameter against the table; nothing is applied.
template <class Row>
void check_annotation_parameters(const std::vector<AnnotationField<Row>>& table, const Dict& parameters) {
  // Null stands for "no parameters" and passes; any other value that is not a dictionary is
  // refused, a list for example.
  if (parameters.is_null()) return;
  if (!parameters.is_object())
    throw InvalidAnnotationParameter("Annotation parameters must be a dictionary");
  for (auto it = parameters.begin(); it != parameters.end(); ++it) {
    const std::string& name = it.key();
    // The table would refuse these two as unknown anyway; the test ahead of it only gives the
    // clearer message.
    if (name == "id" || name == "lab_id")
      throw InvalidAnnotationParameter("Annotation field " + name + " can not be set");
    const auto* field = annotation_field_named(table, name);
    if (field == nullptr) throw InvalidAnnotationParameter("Unknown annotation field " + name);
    field->check(field->name, it.value());
  }
}

// Call this only after check_annotation_parameters has passed the same parameters against the same
// table. The lookup result is used without a null test, so an unknown name would dereference a
// null pointer, and a wrong type would throw with some fields already set.
template <class Row>
void apply_annotation_parameters(const std::vector<AnnotationField<Row>>& table, Row& row,
                                 const Dict& parameters) {
  if (parameters.is_null()) return;
  for (auto it = parameters.begin(); it != parameters.end(); ++it) {
    const auto* field = annotation_field_named(table, it.key());
    field->apply(field->name, row, it.value());
  }
}

// A changed copy with the stored record's id: every field as stored, then the parameters.
template <class Row>
std::shared_ptr<Row> changed_annotation_copy(const std::vector<AnnotationField<Row>>& table,
                                             const Row& stored, const Dict& parameters) {
  // The stored values go in first and the parameters second, so a parameter wins over the stored
  // value. With stored x1 = 1 and y1 = 2 and the parameter x1 = 5, the copy holds 5 and 2 and the
  // stored record still holds 1 and 2.
  auto copy = models::make_with_id<Row>(stored.id());
  for (const auto& f : table) f.copy(*copy, stored);
  apply_annotation_parameters(table, *copy, parameters);
  return copy;
}

void check_annotation_type(const Dict& parameters) {
  // Null parameters are swapped for an empty dictionary, so a creation without parameters ends in
  // the same refusal as one without a type. The comparison is exact: "line" passes, "Line" does
  // not.
  const Dict type = common::dict_get(parameters.is_object() ? parameters : Dict::object(), "type");
  static const std::vector<std::string> kinds = {"text", "rectangle", "ellipse", "line"};
  if (type.is_string())
    for (const auto& k : kinds)
      if (type.get<std::string>() == k) return;
  throw InvalidAnnotationParameter(
      "Annotation type must be one of text, rectangle, ellipse, line");
}

}  // namespace

std::shared_ptr<models::Annotation> CoreController::create_annotation(Session& session,
                                                                      const std::string& lab_id,
                                                                      const Dict& parameters) {
  // Tracker and lab first: a lab that cannot take the event gets no record in the session.
  auto& tracker = _get_lab_event_tracker(lab_id);
  auto lab = lab_utils::get_lab(session, lab_id);
  // The general check runs before the type check because it covers the shape of the parameters and
  // all other fields; the second call then only has to judge the type itself.
  check_annotation_parameters(annotation_fields(), parameters);
  check_annotation_type(parameters);
  auto annotation = models::make<models::Annotation>();
  apply_annotation_parameters(annotation_fields(), *annotation, parameters);
  // The lab comes from the method's argument and is set after the parameters. It has to be in
  // place before the event's data is taken from the record below.
  annotation->set_lab(lab);
  session.add(annotation);
  tracker.store_event({.event_type = LabEventType::ADD,
                       .element_type = LabEventElementType::ANNOTATION,
                       .element_id = annotation->id(),
                       .data = annotation_dict(*annotation)});
  return annotation;
}

// Changes an annotation through a copy and returns what the merge gives back. The stored record
// stays as it was until that merge, so the event can hold both the new and the previous state.
std::shared_ptr<models::Annotation> CoreController::set_annotation_data(
    Session& session, const std::string& annotation_id, const Dict& parameters,
    const std::optional<std::string>& lab_id) {
  auto stored = lab_utils::get_annotation(session, annotation_id);
  // An annotation of another lab is reported as not found, just like a missing one. Without a lab
  // id the test is skipped.
  if (lab_id && stored->lab_id() != *lab_id) throw common::AnnotationNotFound(annotation_id);
  check_annotation_parameters(annotation_fields(), parameters);
  // An absent type falls back to the stored one, so leaving it out or repeating it passes, and
  // only a different type is refused.
  const Dict type = parameters.is_object() ? common::dict_get(parameters, "type", stored->type())
                                           : Dict(stored->type());
  if (type != stored->type()) throw InvalidAnnotationParameter::type_change();
  // The tracker follows the record's own lab, since the lab id argument may be absent.
  auto& tracker = _get_lab_event_tracker(stored->lab_id());
  auto copy = changed_annotation_copy(annotation_fields(), *stored, parameters);
  Dict data = annotation_dict(*copy);
  // Must come before the merge: `previous` is read from the stored record here, while the change
  // exists only in the copy.
  tracker.store_event({.event_type = LabEventType::CHANGE,
                       .element_type = LabEventElementType::ANNOTATION,
                       .element_id = annotation_id,
                       .data = std::move(data),
                       .previous = annotation_dict(*stored)});
  return session.merge(copy);
}

void CoreController::remove_annotation(Session& session, const std::string& annotation_id,
                                       const std::optional<std::string>& lab_id) {
  auto stored = lab_utils::get_annotation(session, annotation_id);
  if (lab_id && stored->lab_id() != *lab_id) throw common::AnnotationNotFound(annotation_id);
  // The event is stored while the record still exists, as it needs the record's lab and id. It
  // carries no data, only the id.
  _get_lab_event_tracker(stored->lab_id())
      .store_event({.event_type = LabEventType::REMOVE,
                    .element_type = LabEventElementType::ANNOTATION,
                    .element_id = stored->id()});
  session.delete_(*stored);
}

std::shared_ptr<models::SmartAnnotation> CoreController::create_smart_annotation(
    Session& session, const std::string& lab_id, const Dict& fields) {
  auto& tracker = _get_lab_event_tracker(lab_id);
  auto lab = lab_utils::get_lab(session, lab_id);
  check_annotation_parameters(smart_annotation_fields(), fields);
  // The type check has already refused a tag that is not text, but it says nothing about an absent
  // or empty one, so both are caught here before the lookup by tag.
  const Dict tag = common::dict_get(fields.is_object() ? fields : Dict::object(), "tag");
  if (!tag.is_string() || tag.get<std::string>().empty())
    throw InvalidAnnotationParameter("A smart annotation needs a tag");
  // At most one per lab and tag: the tag lookups rely on it.
  if (lab_utils::get_smart_annotation_by_tag(session, lab_id, tag.get<std::string>()))
    throw InvalidAnnotationParameter("Smart annotation for tag " + tag.get<std::string>() +
                                     " already exists");
  auto annotation = models::make<models::SmartAnnotation>();
  apply_annotation_parameters(smart_annotation_fields(), *annotation, fields);
  annotation->set_lab(lab);
  session.add(annotation);
  tracker.store_event({.event_type = LabEventType::ADD,
                       .element_type = LabEventElementType::SMART_ANNOTATION,
                       .element_id = annotation->id(),
                       .data = smart_annotation_dict(*annotation)});
  return annotation;
}

// Works like set_annotation_data, with the tag taking the place of the type: sending the stored
// tag again is accepted, a different one is refused.
std::shared_ptr<models::SmartAnnotation> CoreController::set_smart_annotation_data(
    Session& session, const std::string& smart_annotation_id, const Dict& parameters,
    const std::optional<std::string>& lab_id) {
  auto stored = lab_utils::get_smart_annotation(session, smart_annotation_id);
  if (lab_id && stored->lab_id() != *lab_id)
    throw common::SmartAnnotationNotFound(smart_annotation_id);
  check_annotation_parameters(smart_annotation_fields(), parameters);
  // A changed tag would break the one-per-tag rule and the lookups by tag.
  if (parameters.is_object() && common::dict_get(parameters, "tag", stored->tag()) != stored->tag())
    throw InvalidAnnotationParameter("Smart annotation tag can not be changed");
  auto& tracker = _get_lab_event_tracker(stored->lab_id());
  auto copy = changed_annotation_copy(smart_annotation_fields(), *stored, parameters);
  Dict data = smart_annotation_dict(*copy);
  tracker.store_event({.event_type = LabEventType::CHANGE,
                       .element_type = LabEventElementType::SMART_ANNOTATION,
                       .element_id = smart_annotation_id,
                       .data = std::move(data),
                       .previous = smart_annotation_dict(*stored)});
  return session.merge(copy);
}

// Brings a lab's smart annotations in line after one node's tags changed. With old tags a and b
// and new tags b and c, a becomes obsolete and c missing, while b is left alone. Without new_tags
// nothing is created and all old tags count as obsolete.
void CoreController::_update_smart_annotations(Session& session, const models::Node& node,
                                               const std::vector<std::string>& old_tags,
                                               const std::optional<std::set<std::string>>& new_tags) {
  std::set<std::string> obsolete(old_tags.begin(), old_tags.end());
  std::optional<std::set<std::string>> missing;
  if (new_tags) {
    missing.emplace();
    // This loop must run before the erasing one below, as it needs the full set of old tags. Were
    // b erased from `obsolete` first, it would look missing although the node already had it.
    for (const auto& tag : *new_tags)
      if (!obsolete.contains(tag)) missing->insert(tag);
    for (const auto& tag : *new_tags) obsolete.erase(tag);
  }
  const std::string lab_id = node.lab_id();
  if (!obsolete.empty()) {
    // Only a tag that no other node holds loses its annotation. The lab's nodes are walked only
    // until each obsolete tag is found elsewhere: removing the nodes of a lab one by one must
    // not cost a walk of the lab per node.
    for (const auto& other : node.lab()->nodes()) {
      // The node itself is skipped because its own hold on a tag must not keep the annotation
      // alive. Nodes without tag text are passed over before their tag set is asked for.
      if (other->str_tags().empty() || other->id_view() == node.id_view()) continue;
      for (const auto& tag : other->tags()) obsolete.erase(tag);
      if (obsolete.empty()) break;
    }
    // What is left was found on no other node. If another node still holds a, the set is empty by
    // now and nothing is removed.
    for (const auto& tag : obsolete) _remove_smart_annotation(session, lab_id, tag);
  }
  if (missing) _create_smart_annotations(session, lab_id, *missing);
}

}  // namespace orvek_core::controller
