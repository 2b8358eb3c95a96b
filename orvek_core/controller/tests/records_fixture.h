#pragma once
// The download fixture lab: every shape the download form has to carry. Twelve nodes (so ids
// "n10" and "n11" appear), interfaces with and without a MAC address, links with a null, an
// empty and a non-empty label and one with a stored conditioning, one annotation of each type
// and two smart annotations (made by the node tags). Fixed creation times make the file stable.
#include <memory>
#include <string>

#include "orvek_core/controller/core_controller.h"

namespace orvek_core::controller::fixtures {

inline constexpr double kFixtureCreated = 1700000000.25;
inline constexpr double kFixtureModified = 1700003600.75;

// Builds and commits the lab; returns its id.
inline std::string build_download_fixture_lab(CoreController& ctl, db::Session& s) {
  auto lab = ctl.create_lab(s, Dict{{"title", "download fixture"},
                                    {"description", "every shape of the download form"},
                                    {"notes", "kept by the records tests"}});
  auto def = ctl.nd_manager->get_definition("linux_server");
  std::vector<std::shared_ptr<models::Node>> nodes;
  for (int i = 0; i < 12; ++i) {
    Dict fields{{"label", "server-" + std::to_string(i)}, {"x", i * 100}, {"y", (i % 3) * -50}};
    if (i == 0 || i == 5) fields["tags"] = Dict::array({"core"});
    if (i == 11) fields["tags"] = Dict::array({"edge", "core"});
    if (i == 3) fields["cpus"] = 2;
    if (i == 4) fields["pinned_compute_id"] = "00000000-0000-4000-8000-00000000c0de";
    auto node = ctl._create_node(s, *lab, *def, fields);
    for (int k = 0; k < 2; ++k) {
      Dict iface{{"label", "eth" + std::to_string(k)}, {"slot", k}};
      if (k == 1 && i % 4 == 0) iface["mac_address"] = "0a:1b:2c:00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i);
      ctl._create_interface(s, *lab, *node, iface);
    }
    nodes.push_back(node);
  }
  auto iface = [&](int n, int k) { return nodes[static_cast<std::size_t>(n)]->interfaces()[static_cast<std::size_t>(k)]; };
  ctl._create_link(s, *lab, *iface(0, 1), *iface(1, 0));
  ctl._create_link(s, *lab, *iface(1, 1), *iface(2, 0), std::string());
  ctl._create_link(s, *lab, *iface(2, 1), *iface(10, 0), std::string("uplink"));
  auto conditioned = ctl._create_link(s, *lab, *iface(10, 1), *iface(11, 0), std::string("slow path"));
  conditioned->set_conditioning(models::Json{{"enabled", true}, {"latency", 120}, {"loss", 0.5}});
  ctl._create_link(s, *lab, *iface(3, 1), *iface(4, 1));

  ctl.create_annotation(s, lab->id(),
                        Dict{{"type", "text"}, {"x1", 10.0}, {"y1", 20.5}, {"z_index", 1},
                             {"text_content", "backbone"}, {"text_size", 12}, {"text_bold", true},
                             {"color", "#202020"}});
  ctl.create_annotation(s, lab->id(),
                        Dict{{"type", "rectangle"}, {"x1", -5}, {"y1", -5}, {"x2", 300}, {"y2", 120},
                             {"z_index", 2}, {"border_radius", 4}, {"thickness", 1}});
  ctl.create_annotation(s, lab->id(),
                        Dict{{"type", "ellipse"}, {"x1", 400}, {"y1", 80}, {"x2", 60}, {"y2", 40},
                             {"z_index", 3}, {"rotation", 15.0}, {"border_style", "2,2"}});
  ctl.create_annotation(s, lab->id(),
                        Dict{{"type", "line"}, {"x1", 0}, {"y1", 0}, {"x2", 1000}, {"y2", 0},
                             {"z_index", 4}, {"line_start", "arrow"}, {"line_end", nullptr}});
  lab->set_created(kFixtureCreated);
  lab->set_modified(kFixtureModified);
  s.commit();
  return lab->id();
}

}  // namespace orvek_core::controller::fixtures
