// Annotations and smart annotations: the parameter table, the CHANGE rule, cross-lab ids, the
// order of lookups on creation, and the tag rules of smart annotations.
#include <gtest/gtest.h>

#include "orvek_core/controller/lab_utils.h"
#include "orvek_core/controller/tests/fixture.h"

namespace orvek_core::controller {
namespace {

using AnnotationsTest = ControllerTest;

// Each row makes one call that must throw, then checks that the session, both labs' events and the
// three existing records are as they were. The expectations do not stop the test, so `k.name`
// tells which row failed.
TEST_F(AnnotationsTest, RefusedParametersChangeNothingAndStoreNoEvent) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = c.create_lab(s, Dict{{"title", "a"}});
  auto other = c.create_lab(s, Dict{{"title", "b"}});
  // `rect` is the target of the plain changes, `foreign` belongs to the second lab, and the "core"
  // tag of `smart` is what makes the duplicate-tag row a duplicate.
  auto rect = c.create_annotation(s, lab->id(), Dict{{"type", "rectangle"}, {"x1", 1.5}, {"z_index", 2}});
  auto foreign = c.create_annotation(s, other->id(), Dict{{"type", "line"}});
  auto smart = c.create_smart_annotation(s, lab->id(), Dict{{"tag", "core"}, {"label", "core"}});
  // Committing leaves the session without pending changes, so anything `has_changes` reports later
  // comes from a refused call.
  s.commit();

  // The two FOREIGN operations pass the first lab's id together with an annotation of the second
  // lab; the other changes pass no lab id.
  enum Op { CREATE, CHANGE, CREATE_SMART, CHANGE_SMART, CHANGE_FOREIGN, REMOVE_FOREIGN };
  struct Case {
    const char* name;
    Op op;
    Dict parameters;
    bool not_found;  // else InvalidAnnotationParameter
  } cases[] = {
      {"unknown field on create", CREATE, {{"type", "text"}, {"colour", "#fff"}}, false},
      {"unknown field on change", CHANGE, {{"width", 3}}, false},
      {"id on create", CREATE, {{"type", "text"}, {"id", "x"}}, false},
      {"id on change", CHANGE, {{"id", foreign->id()}}, false},
      {"lab_id on create", CREATE, {{"type", "text"}, {"lab_id", other->id()}}, false},
      {"lab_id on change", CHANGE, {{"lab_id", other->id()}}, false},
      {"text where a number goes", CHANGE, {{"x1", "12"}}, false},
      {"real where an integer goes", CHANGE, {{"z_index", 1.5}}, false},
      {"number where a flag goes", CHANGE, {{"text_bold", 1}}, false},
      {"flag where a number goes", CHANGE, {{"thickness", true}}, false},
      {"type change", CHANGE, {{"type", "ellipse"}}, false},
      {"type missing on create", CREATE, {{"x1", 1}}, false},
      {"unknown type on create", CREATE, {{"type", "star"}}, false},
      {"parameters not a dictionary", CHANGE, Dict::array({1}), false},
      {"smart: tag change", CHANGE_SMART, {{"tag", "edge"}}, false},
      {"smart: id", CHANGE_SMART, {{"id", "x"}}, false},
      {"smart: wrong type", CHANGE_SMART, {{"is_on", "yes"}}, false},
      {"smart: duplicate tag", CREATE_SMART, {{"tag", "core"}}, false},
      {"smart: no tag", CREATE_SMART, {{"label", "x"}}, false},
      {"annotation of another lab: change", CHANGE_FOREIGN, {{"x1", 3}}, true},
      {"annotation of another lab: removal", REMOVE_FOREIGN, Dict::object(), true},
  };
  // Taken once, before the loop, so a field altered by one row would also fail the comparison in
  // later rows.
  const Dict rect_before = annotation_dict(*rect);
  const Dict smart_before = smart_annotation_dict(*smart);
  const Dict foreign_before = annotation_dict(*foreign);
  for (const auto& k : cases) {
    // Counted afresh for each row and for both labs, since a call on a foreign annotation could
    // write to either tracker.
    const std::size_t events = c._get_lab_event_tracker(lab->id()).events().size();
    const std::size_t other_events = c._get_lab_event_tracker(other->id()).events().size();
    auto run_case = [&] {
      switch (k.op) {
        case CREATE: c.create_annotation(s, lab->id(), k.parameters); break;
        case CHANGE: c.set_annotation_data(s, rect->id(), k.parameters); break;
        case CREATE_SMART: c.create_smart_annotation(s, lab->id(), k.parameters); break;
        case CHANGE_SMART: c.set_smart_annotation_data(s, smart->id(), k.parameters); break;
        case CHANGE_FOREIGN: c.set_annotation_data(s, foreign->id(), k.parameters, lab->id()); break;
        case REMOVE_FOREIGN: c.remove_annotation(s, foreign->id(), lab->id()); break;
      }
    };
    if (k.not_found) {
      EXPECT_THROW(run_case(), common::AnnotationNotFound) << k.name;
    } else {
      EXPECT_THROW(run_case(), common::InvalidAnnotationParameter) << k.name;
    }
    EXPECT_FALSE(s.has_changes()) << k.name;
    EXPECT_EQ(c._get_lab_event_tracker(lab->id()).events().size(), events) << k.name;
    EXPECT_EQ(c._get_lab_event_tracker(other->id()).events().size(), other_events) << k.name;
    EXPECT_EQ(annotation_dict(*rect), rect_before) << k.name;
    EXPECT_EQ(smart_annotation_dict(*smart), smart_before) << k.name;
    EXPECT_EQ(annotation_dict(*foreign), foreign_before) << k.name;
    // Only `rect` and `smart` belong to this lab; a refused creation that still attached its row
    // would make one of these counts 2.
    EXPECT_EQ(lab->annotations().size(), 1U) << k.name;
    EXPECT_EQ(lab->smart_annotations().size(), 1U) << k.name;
  }
  // The parameters are valid here, so only the mismatched lab can cause the refusal.
  EXPECT_THROW(c.set_smart_annotation_data(s, smart->id(), Dict{{"z_index", 3}}, other->id()),
               common::SmartAnnotationNotFound);
  // Without a lab id, an unknown annotation id must still be reported, even when there is nothing
  // to change.
  EXPECT_THROW(c.set_annotation_data(s, "no-such-id", Dict::object()), common::AnnotationNotFound);
}

// Every accepted change stores a CHANGE event with two full records, including calls that alter
// nothing. The rows run in order on the same two annotations, so each starts from what the
// previous ones left.
TEST_F(AnnotationsTest, ChangeEventsCarryTheWholeRecordBeforeAndAfter) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = c.create_lab(s, Dict{{"title", "a"}});
  auto text = c.create_annotation(s, lab->id(), Dict{{"type", "text"}, {"text_content", "old"}});
  auto smart = c.create_smart_annotation(s, lab->id(), Dict{{"tag", "core"}});
  s.commit();
  auto& tracker = c._get_lab_event_tracker(lab->id());
  {
    // The last event is the smart annotation's creation, so the text annotation's ADD is the one
    // before it.
    const auto& add = *tracker.events().at(tracker.events().size() - 2);
    EXPECT_EQ(add.event_type(), LabEventType::ADD);
    EXPECT_EQ(add.element_id(), text->id());
    EXPECT_EQ(*add.data(), annotation_dict(*text));
    EXPECT_FALSE(add.has("previous"));
  }
  struct Case {
    const char* name;
    std::function<void()> op;
    LabEventElementType element;
    std::string id;
    // A function rather than a stored dictionary, because the record has to be read both before
    // and after the operation.
    std::function<Dict()> form;
    bool same;
  } cases[] = {
      {"empty parameters", [&] { c.set_annotation_data(s, text->id(), Dict::object()); },
       LabEventElementType::ANNOTATION, text->id(), [&] { return annotation_dict(*text); }, true},
      {"same type passes", [&] { c.set_annotation_data(s, text->id(), Dict{{"type", "text"}}); },
       LabEventElementType::ANNOTATION, text->id(), [&] { return annotation_dict(*text); }, true},
      {"one field", [&] { c.set_annotation_data(s, text->id(), Dict{{"text_content", "new"}}); },
       LabEventElementType::ANNOTATION, text->id(), [&] { return annotation_dict(*text); }, false},
      {"smart, empty", [&] { c.set_smart_annotation_data(s, smart->id(), Dict::object()); },
       LabEventElementType::SMART_ANNOTATION, smart->id(), [&] { return smart_annotation_dict(*smart); }, true},
      {"smart, same tag and a label",
       [&] { c.set_smart_annotation_data(s, smart->id(), Dict{{"tag", "core"}, {"label", "Core"}}); },
       LabEventElementType::SMART_ANNOTATION, smart->id(), [&] { return smart_annotation_dict(*smart); }, false},
  };
  for (const auto& k : cases) {
    // Must be read before `op` runs; it is what the event's "previous" is compared with.
    const Dict before = k.form();
    k.op();
    // Looked up after the operation, so the last event is the one just stored.
    const auto& e = *tracker.events().back();
    EXPECT_EQ(e.event_type(), LabEventType::CHANGE) << k.name;
    EXPECT_EQ(e.element_type(), k.element) << k.name;
    EXPECT_EQ(e.element_id(), k.id) << k.name;
    EXPECT_EQ(*e.previous(), before) << k.name;
    EXPECT_EQ(*e.data(), k.form()) << k.name;  // the session's record carries the change
    // An event listing just the changed keys would be smaller: changing only "text_content" must
    // still yield the full set of keys.
    EXPECT_EQ(e.data()->size(), before.size()) << k.name;
    // Empty parameters or a repeated type give equal records; going from "old" to "new" gives
    // different ones.
    EXPECT_EQ(*e.data() == *e.previous(), k.same) << k.name;
  }
  EXPECT_EQ(text->text_content(), "new");
  EXPECT_EQ(smart->label(), "Core");
  // Nothing reaches the database until the caller commits: a rollback restores the records.
  s.rollback();
  // Back to the state of the commit above, where the text was "old" and the smart annotation had
  // been created without a label.
  EXPECT_EQ(text->text_content(), "old");
  EXPECT_EQ(smart->label(), std::nullopt);
}

// First removes a lab's tracker and expects both kinds of creation to fail without leaving a row,
// then follows removals in a second lab whose tracker is intact.
TEST_F(AnnotationsTest, CreationLooksTheTrackerUpBeforeAddingAndRemovalStoresFirst) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto lab = c.create_lab(s, Dict{{"title", "a"}});
  c._remove_lab_event_tracker(lab->id());
  // The lab's row was not removed, only its tracker, yet the creation reports the lab as not
  // found.
  EXPECT_THROW(c.create_annotation(s, lab->id(), Dict{{"type", "text"}}), common::LabNotFound);
  EXPECT_THROW(c.create_smart_annotation(s, lab->id(), Dict{{"tag", "t"}}), common::LabNotFound);
  // No commit precedes this check in the test, so it also expects `create_lab` to leave nothing
  // pending.
  EXPECT_FALSE(s.has_changes());
  // Covers all labs, so it must come before the second lab gets its annotations.
  EXPECT_TRUE(s.all<models::Annotation>().empty());
  EXPECT_TRUE(s.all<models::SmartAnnotation>().empty());

  auto lab2 = c.create_lab(s, Dict{{"title", "b"}});
  auto a = c.create_annotation(s, lab2->id(), Dict{{"type", "ellipse"}});
  c.create_smart_annotation(s, lab2->id(), Dict{{"tag", "core"}});
  s.commit();
  auto& tracker = c._get_lab_event_tracker(lab2->id());
  // A copy of the id, since the event and the lookup are checked after the annotation has been
  // removed.
  const std::string id = a->id();
  c.remove_annotation(s, id, lab2->id());
  EXPECT_EQ(tracker.events().back()->event_type(), LabEventType::REMOVE);
  EXPECT_EQ(tracker.events().back()->element_id(), id);
  // A REMOVE event identifies the element by id and carries no record of it.
  EXPECT_FALSE(tracker.events().back()->has("data"));
  // The lookup already finds nothing although the removal is not committed.
  EXPECT_EQ(s.get<models::Annotation>(id), nullptr);

  const std::size_t before = tracker.events().size();
  c._remove_smart_annotation(s, lab2->id(), "edge");  // no such tag: nothing
  EXPECT_EQ(tracker.events().size(), before);
  c._remove_smart_annotation(s, lab2->id(), "core");
  // Exactly one more event, so removing by tag reports the smart annotation once.
  EXPECT_EQ(tracker.events().size(), before + 1);
  EXPECT_EQ(tracker.events().back()->element_type(), LabEventElementType::SMART_ANNOTATION);
  EXPECT_TRUE(lab2->smart_annotations().empty());
  // Both removals came after the commit, so undoing them must also put the elements back into the
  // lab's own lists, not just make their rows findable again.
  s.rollback();
  EXPECT_EQ(lab2->annotations().size(), 1U);
  EXPECT_EQ(lab2->smart_annotations().size(), 1U);
}

}  // namespace
}  // namespace orvek_core::controller
