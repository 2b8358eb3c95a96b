// The sample catalogue: its listing matches what each sample builds, every sample loads into a
// lab of the user, and an unknown name creates nothing.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "orvek_core/controller/tests/fixture.h"
#include "orvek_core/sample/sample_data.h"

namespace orvek_core::controller {
namespace {

using SampleDataTest = ControllerTest;

TEST_F(SampleDataTest, EverySampleLoadsAsListed) {
  auto& c = make();
  auto s = c.db_session_cls()();
  auto user = models::make<models::BuiltinUser>();
  user->set_username("sampler");
  s.add(user);
  s.commit();

  const Dict list = sample::get_sample_lab_list();
  ASSERT_EQ(list.size(), sample::sample_lab_texts().size());
  ASSERT_GE(list.size(), 2u);
  for (auto it = list.begin(); it != list.end(); ++it) {
    std::shared_ptr<models::Lab> lab;
    run([&]() -> common::Awaitable<void> {
      lab = co_await sample::import_sample_lab(s, c, it.key(), user->id());
    });
    ASSERT_TRUE(lab) << it.key();
    EXPECT_FALSE(s.has_changes()) << it.key() << " left uncommitted changes";
    EXPECT_EQ(lab->title(), it.value()["title"]) << it.key();
    EXPECT_EQ(lab->owner(), user.get()) << it.key();
    EXPECT_EQ(static_cast<std::int64_t>(lab->nodes().size()), it.value()["node_count"]) << it.key();
    EXPECT_EQ(static_cast<std::int64_t>(lab->links().size()), it.value()["link_count"]) << it.key();
    // Every link joins two interfaces of the lab, every node got the interfaces listed.
    for (const auto& link : lab->links()) {
      EXPECT_NE(link->interface_a(), nullptr);
      EXPECT_NE(link->interface_b(), nullptr);
    }
    for (const auto& node : lab->nodes()) EXPECT_FALSE(node->interfaces().empty()) << node->label();
    // A sample is a topology to try out as it stands: no physical interface is left unlinked,
    // and no two nodes answer to the same hostname.
    std::map<std::string, std::string> hostnames;
    for (const auto& node : lab->nodes()) {
      for (const auto& iface : node->interfaces())
        if (iface->is_physical()) {
          EXPECT_NE(iface->link(), nullptr) << it.key() << " " << node->label() << " " << iface->label();
        }
      const auto* config = node->configuration_file();
      if (config == nullptr || !config->content()) continue;
      const std::string& text = *config->content();
      if (text.rfind("hostname ", 0) != 0) continue;
      const std::string hostname = text.substr(9, text.find('\n') - 9);
      EXPECT_EQ(hostname, node->label()) << it.key();
      EXPECT_TRUE(hostnames.emplace(hostname, node->label()).second)
          << it.key() << ": " << node->label() << " and " << hostnames[hostname] << " are both " << hostname;
    }
  }
  // A sample loads as often as asked, each time into a new lab.
  const std::size_t labs = s.all<models::Lab>().size();
  const std::string first = list.begin().key();
  std::string a, b;
  run([&]() -> common::Awaitable<void> {
    a = (co_await sample::import_sample_lab(s, c, first, user->id()))->id();
    b = (co_await sample::import_sample_lab(s, c, first, user->id()))->id();
  });
  EXPECT_NE(a, b);
  EXPECT_EQ(s.all<models::Lab>().size(), labs + 2);
}

TEST_F(SampleDataTest, UnknownNameCreatesNothing) {
  auto& c = make();
  auto s = c.db_session_cls()();
  for (const std::string name : {"no-such-lab", "../two_routers", "two_routers.yaml", ""}) {
    try {
      run([&]() -> common::Awaitable<void> { co_await sample::import_sample_lab(s, c, name, std::nullopt); });
      ADD_FAILURE() << name << ": loaded";
    } catch (const sample::SampleLabNotFound& e) {
      EXPECT_EQ(std::string(e.what()), "Sample lab " + name + " not found");
    }
  }
  EXPECT_TRUE(s.all<models::Lab>().empty());
  EXPECT_TRUE(c._lab_event_trackers.empty());
}

}  // namespace
}  // namespace orvek_core::controller
