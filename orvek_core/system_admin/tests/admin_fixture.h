#pragma once
// A real controller database in a temporary directory with the principals of the rights rules:
// an owner of lab A, read-only and read-write members of groups sharing lab A, a user with no
// tie to lab A, and an administrator. Lab B (owned by the other user) holds elements of its own.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orvek_core/db/db_handler.h"
#include "orvek_core/db/tests/fixture.h"
#include "orvek_core/system_admin/user_management.h"
#include "orvek_core/system_admin/user_roles.h"

namespace orvek_core::system_admin::testing {

namespace m = orvek_core::models;

// Runs an awaitable to its end on a private loop and returns its result (or throws its error).
template <class T>
T run(common::Awaitable<T> op) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return f.get();
}

struct Principals {
  std::shared_ptr<m::BuiltinUser> owner, reader, writer, other, admin;
  std::shared_ptr<m::Group> readers, writers;
  std::shared_ptr<m::Lab> lab_a, lab_b;
  std::shared_ptr<m::Node> node_a, node_b;
  std::shared_ptr<m::Interface> iface_a, iface_b;
  std::shared_ptr<m::Link> link_a, link_b;
  std::shared_ptr<m::Annotation> note_b;
};

inline std::shared_ptr<m::BuiltinUser> add_user(db::Session& s, const std::string& name, bool admin = false) {
  auto u = m::make<m::BuiltinUser>();
  u->set_username(name);
  u->set_admin(admin);
  s.add(u);
  return u;
}

inline Principals make_principals(db::Session& s) {
  Principals p;
  p.owner = add_user(s, "owner");
  p.reader = add_user(s, "reader");
  p.writer = add_user(s, "writer");
  p.other = add_user(s, "other");
  p.admin = add_user(s, "admin", true);
  auto group = [&](const std::string& name, const std::shared_ptr<m::BuiltinUser>& member) {
    auto g = m::make<m::Group>();
    g->set_name(name);
    s.add(g);
    auto mem = m::make<m::GroupMember>();
    mem->set_group(g);
    mem->set_user(member);
    s.add(mem);
    return g;
  };
  p.readers = group("readers", p.reader);
  p.writers = group("writers", p.writer);
  auto lab = [&](const std::string& title, const std::shared_ptr<m::BuiltinUser>& owner) {
    auto l = m::make<m::Lab>();
    l->set_title(title);
    l->set_owner(owner);
    s.add(l);
    return l;
  };
  p.lab_a = lab("lab a", p.owner);
  p.lab_b = lab("lab b", p.other);
  auto share = [&](const std::shared_ptr<m::Group>& g, bool write) {
    auto a = m::make<m::LabGroupAssociation>();
    a->set_lab(p.lab_a);
    a->set_group(g);
    a->set_write(write);
    s.add(a);
  };
  share(p.readers, false);
  share(p.writers, true);
  auto elements = [&](const std::shared_ptr<m::Lab>& l, std::shared_ptr<m::Node>& node,
                      std::shared_ptr<m::Interface>& iface, std::shared_ptr<m::Link>& link) {
    node = m::make<m::Node>();
    node->set_lab(l);
    node->set_label("n0");
    s.add(node);
    iface = m::make<m::Interface>();
    iface->set_lab(l);
    iface->set_node(node);
    s.add(iface);
    auto peer = m::make<m::Interface>();
    peer->set_lab(l);
    peer->set_node(node);
    s.add(peer);
    link = m::make<m::Link>();
    link->set_lab(l);
    link->set_interface_a(iface);
    link->set_interface_b(peer);
    s.add(link);
  };
  elements(p.lab_a, p.node_a, p.iface_a, p.link_a);
  elements(p.lab_b, p.node_b, p.iface_b, p.link_b);
  p.note_b = m::make<m::Annotation>();
  p.note_b->set_lab(p.lab_b);
  s.add(p.note_b);
  return p;
}

}  // namespace orvek_core::system_admin::testing
