/*
 * Runs the object graph and its sessions against a real SQLite file: migration, storage, rollback,
 * cascades, lookups and privately built rows. Tests typically build a small lab in one session and
 * commit it, then change the same row objects under another and check both the objects and the
 * file. Sessions of one handler share one graph, so row pointers stay usable across them; a new
 * handler loads new objects, which are found again by id. Setters name no session: a change to a
 * stored row belongs to the session used last, and without an open session it is refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "orvek_core/db/migrations.h"
#include "orvek_core/db/tests/fixture.h"

namespace orvek_core::db::testing {
namespace {

// gtest makes a new instance of this class for each test, so every test starts with its own
// directory and no database file.
class DbTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the directory has to stay above the path that
  // is taken from it.
  TempDir dir;
  std::string path = dir.file("controller.db");

  // Calling this again on the same path plays the part of a restart: the new handler brings the
  // schema up to date and builds its graph from what the file holds. The caller owns the handler;
  // dropping the result closes it at the end of the statement.
  std::unique_ptr<DbHandler> open() { return std::make_unique<DbHandler>(path); }
};

// Takes any range of pointers to rows and keeps its order, so a comparison of two results checks
// the order of a list as well as its members.
template <class Rows>
std::vector<std::string> ids(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r->id());
  return out;
}

// ---- schema ---------------------------------------------------------------------------------------

TEST_F(DbTest, NewFileIsMigratedToHeadAndKeepsItsVersionOnReopen) {
  // The handler is a temporary and is gone when this statement ends, so the checks below read a
  // closed file through a plain connection.
  open();
  {
    Connection c(path);
    EXPECT_EQ(current_version(c), head_version());
    // Moving from one version to the next has to replace the recorded version. A step that added a
    // row instead would leave a count above 1.
    Statement st = c.prepare("SELECT count(*) FROM alembic_version");
    st.step();
    EXPECT_EQ(st.column_int(0), 1);
    // SQLite records WAL mode in the database file itself, so a new connection reports it without
    // having set it.
    Statement mode = c.prepare("PRAGMA journal_mode");
    mode.step();
    EXPECT_EQ(mode.column_text(0), "wal");
  }
  open();  // a second open finds nothing to migrate
  Connection c(path);
  EXPECT_EQ(current_version(c), head_version());
}

TEST_F(DbTest, MigrationsMatchTheModels) {
  // The migrations together create exactly the tables and columns the models read and write.
  Connection c(path);
  // The scripts run directly on a bare connection, with no handler involved, so the comparison
  // judges the SQL alone.
  for (const auto& step : migrations()) c.exec(step.sql);
  for (const m::TableDesc* t : m::all_tables()) {
    Statement st = c.prepare("SELECT name FROM pragma_table_info(?1)");
    st.bind(1, t->name);
    std::vector<std::string> have;
    while (st.step()) have.push_back(st.column_text(0));
    // The lists are compared in order. SQLite appends an added column at the end of a table, so a
    // column that a later migration adds must also come last in the model's list.
    std::vector<std::string> want;
    for (const auto& col : t->columns) want.push_back(col.name);
    EXPECT_EQ(have, want) << t->name;
  }
}

TEST_F(DbTest, OlderFileGetsOnlyTheMissingMigrations) {
  {
    Connection c(path);
    // Builds by hand a file that stopped after the first migration: the version table, the first
    // script, and the version it is recorded under. That recorded version is what the handler goes
    // by when it decides where to continue.
    c.exec("CREATE TABLE alembic_version (version_num VARCHAR(32) NOT NULL PRIMARY KEY)");
    c.exec(migrations().front().sql);
    c.exec("INSERT INTO alembic_version VALUES ('2.5.5')");
  }
  open();
  Connection c(path);
  EXPECT_EQ(current_version(c), head_version());
  // The version number could move without the scripts having run, so the test also looks for an
  // index in the schema itself.
  Statement st = c.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'ix_link_capture_key'");
  st.step();
  EXPECT_EQ(st.column_int(0), 1);
}

TEST_F(DbTest, DeploymentsStoredBeforeTheDomainDriverColumnLoadAndTakeIt) {
  // Declared outside the blocks because its ids are needed after the handler that made the rows is
  // gone. The rows it holds belong to that first graph and serve only as expected values later.
  SmallLab l;
  {
    auto h = open();
    Session s = h->db_session_cls()();
    l = build_small_lab(s, "x");
    s.commit();
  }
  {
    // The file as the release before the column left it.
    Connection c(path);
    // Two columns have to go, not one: a file at 2.7.0 passes through the steps that add both, and
    // SQLite refuses to add a column whose name is already there.
    c.exec("ALTER TABLE node_deployment DROP COLUMN libvirt_domain_driver");
    c.exec("ALTER TABLE node_deployment DROP COLUMN image_definition");
    c.exec("UPDATE alembic_version SET version_num = '2.7.0'");
  }
  {
    auto h = open();
    Session s = h->db_session_cls()();
    auto d = s.get<m::NodeDeployment>(l.deployment->id());
    ASSERT_TRUE(d);
    // Rows stored before the column existed hold NULL in it, and NULL loads as an empty optional
    // rather than as an empty string.
    EXPECT_EQ(d->libvirt_domain_driver(), std::nullopt);
    EXPECT_EQ(d->compute_id(), l.compute->id());  // the rest of the row is untouched
    d->set_libvirt_domain_driver("KVM");
    s.commit();
  }
  // The handler of the block above is closed by now, so the value found here can only have come
  // from the file.
  auto h = open();
  Session s = h->db_session_cls()();
  EXPECT_EQ(s.get<m::NodeDeployment>(l.deployment->id())->libvirt_domain_driver(), "KVM");
  Connection c(path);
  EXPECT_EQ(current_version(c), head_version());
}

TEST_F(DbTest, DeploymentsStoredBeforeTheImageColumnTakeTheImageTheirNodeNames) {
  SmallLab l;
  std::string unnamed_deployment;
  {
    auto h = open();
    Session s = h->db_session_cls()();
    l = build_small_lab(s, "x");
    l.n1->set_image_definition("router-1");
    // A second deployed node that names no image.
    auto d = m::make<m::NodeDeployment>();
    d->set_compute(l.compute);
    // There is no call to add(): the new deployment enters the graph through the stored node it is
    // attached to, and the commit writes it with the rest.
    l.n2->set_deployment(d);
    unnamed_deployment = d->id();
    s.commit();
  }
  {
    Connection c(path);
    c.exec("ALTER TABLE node_deployment DROP COLUMN image_definition");
    // At 2.8.0 the driver column is already present, so only the image column is dropped here,
    // unlike in the test above, which goes back one step further.
    c.exec("UPDATE alembic_version SET version_num = '2.8.0'");
  }
  {
    auto h = open();
    Session s = h->db_session_cls()();
    // The migration fills the new column from the node that owns the deployment: n1 names
    // "router-1" and its deployment receives it, while n2 names no image and its deployment stays
    // NULL.
    EXPECT_EQ(s.get<m::NodeDeployment>(l.deployment->id())->image_definition(), "router-1");
    EXPECT_EQ(s.get<m::NodeDeployment>(unnamed_deployment)->image_definition(), std::nullopt);
    EXPECT_EQ(s.get<m::NodeDeployment>(l.deployment->id())->cpus(), 2);  // the rest of the row stays
    // A row the migration left empty must still accept a value of its own and keep it over the
    // next open, which no longer runs that step.
    s.get<m::NodeDeployment>(unnamed_deployment)->set_image_definition("external-1");
    s.commit();
  }
  auto again = open();
  Session s2 = again->db_session_cls()();
  EXPECT_EQ(s2.get<m::NodeDeployment>(unnamed_deployment)->image_definition(), "external-1");
  Connection c(path);
  EXPECT_EQ(current_version(c), head_version());
}

TEST_F(DbTest, UnknownSchemaVersionIsRefused) {
  {
    // The file holds nothing but a version that is not in the list of migrations. There is no
    // known point to continue from, so opening throws instead of running any step on a guess.
    Connection c(path);
    c.exec("CREATE TABLE alembic_version (version_num VARCHAR(32) NOT NULL PRIMARY KEY)");
    c.exec("INSERT INTO alembic_version VALUES ('9.9.9')");
  }
  EXPECT_THROW(open(), DbError);
}

// ---- persistence ----------------------------------------------------------------------------------

TEST_F(DbTest, CommittedGraphComesBackFieldForFieldAfterReopen) {
  SmallLab l;
  {
    auto h = open();
    Session s = h->db_session_cls()();
    l = build_small_lab(s, "x");
    s.commit();
  }
  auto h = open();
  Session s = h->db_session_cls()();
  auto lab = s.get<m::Lab>(l.lab->id());
  ASSERT_TRUE(lab);
  EXPECT_NE(lab.get(), l.lab.get());  // a new graph, new objects
  EXPECT_EQ(lab->title(), "Labx");
  EXPECT_EQ(lab->notes(), "some notes");
  EXPECT_FALSE(lab->description().has_value());
  EXPECT_DOUBLE_EQ(lab->created(), 1700000000.5);
  ASSERT_NE(lab->owner(), nullptr);
  EXPECT_EQ(lab->owner()->username(), "alicex");
  EXPECT_TRUE(lab->owner()->admin());
  EXPECT_EQ(lab->owner()->resource_pool()->label(), "poolx");
  // at() throws on an empty list, so a missing row fails the test cleanly, where operator[] would
  // read past the end.
  EXPECT_EQ(lab->owner()->groups().at(0)->name(), "teamx");
  // Comparing whole lists means the order of the children has to survive the file as well, not
  // just which rows belong to the lab.
  EXPECT_EQ(ids(lab->nodes()), (std::vector<std::string>{l.n1->id(), l.n2->id()}));
  EXPECT_EQ(ids(lab->interfaces()), (std::vector<std::string>{l.i1a->id(), l.i1b->id(), l.i2a->id()}));
  ASSERT_EQ(lab->groups_assoc().size(), 1u);
  EXPECT_TRUE(lab->groups_assoc()[0]->write());

  auto n1 = lab->nodes()[0];
  EXPECT_EQ(n1->x(), 100);
  EXPECT_EQ(n1->y(), -50);
  EXPECT_EQ(n1->tags(), (std::vector<std::string>{"core", "serial:2001", "pat:2222:22"}));
  EXPECT_EQ(n1->parameters(), (m::Json{{"smbios.mode", "simple"}}));
  EXPECT_EQ(n1->configuration_file()->content(), "hostname r1");
  EXPECT_EQ(n1->compute_id(), l.compute->id());
  EXPECT_EQ(ids(n1->physical_interfaces()), (std::vector<std::string>{l.i1a->id(), l.i1b->id()}));
  EXPECT_TRUE(lab->nodes()[1]->is_external_connector());
  EXPECT_EQ(lab->nodes()[1]->compute_id(), std::nullopt);

  auto link = lab->links().at(0);
  // Parents are handed out as raw pointers and children as shared ones, hence get(). Comparing
  // addresses shows that the link reaches the very node object in the lab's list, not a second
  // copy of the row.
  EXPECT_EQ(link->node_a(), n1.get());
  EXPECT_EQ(link->node_b(), lab->nodes()[1].get());
  EXPECT_EQ(link->get_conditioning(), (m::Json{{"delay", 10}}));
  EXPECT_EQ(link->interface_a()->link(), link.get());
  EXPECT_TRUE(link->interface_a()->is_connected());

  auto* dep = n1->deployment();
  ASSERT_NE(dep, nullptr);
  EXPECT_EQ(dep->cpus(), 2);
  EXPECT_EQ(dep->resource_pool()->id(), l.pool->id());
  EXPECT_EQ(dep->serial_devices().at(0)->console_key(), "con-x");
  ASSERT_EQ(dep->network_devices().size(), 2u);
  EXPECT_EQ(dep->network_devices()[0]->mac_address(), "52:54:00:00:00:01");
  EXPECT_EQ(dep->network_devices()[0]->src_udp_port(), 7000);
  // The second device was stored without an address, and has to come back as no value, distinct
  // from an empty text.
  EXPECT_EQ(dep->network_devices()[1]->mac_address(), std::nullopt);
  EXPECT_EQ(link->interface_a()->deployment(), dep->network_devices()[0].get());

  auto compute = s.get<m::ComputeHost>(l.compute->id());
  EXPECT_EQ(compute->admission_state(), m::ComputeState::READY);
  EXPECT_TRUE(compute->is_connector());
  EXPECT_EQ(lab->connector_mappings().at(0)->device_name(), "bridge0x");
  EXPECT_EQ(s.get<m::ExternalConnector>(l.connector->id())->tags(), std::vector<std::string>{"NAT"});
  EXPECT_EQ(s.get<m::ResourcePool>(l.pool->id())->allowed_bridges(), std::vector<std::string>{"bridge0"});
  EXPECT_EQ(lab->annotations().at(0)->text_content(), "hello");
  EXPECT_EQ(lab->smart_annotations().at(0)->tag(), "core");
}

TEST_F(DbTest, CommitOfAChangedFieldWritesOnlyThatRow) {
  SmallLab l;
  {
    auto h = open();
    Session s = h->db_session_cls()();
    l = build_small_lab(s);
    s.commit();
    // The same session goes on after its commit. The first commit inserts the rows, so this second
    // one has to update rows that are already stored.
    auto lab = s.get<m::Lab>(l.lab->id());
    lab->set_title("renamed");
    s.get<m::Node>(l.n1->id())->set_label("core-1");
    s.commit();
  }
  auto h = open();
  Session s = h->db_session_cls()();
  EXPECT_EQ(s.get<m::Lab>(l.lab->id())->title(), "renamed");
  EXPECT_EQ(s.get<m::Node>(l.n1->id())->label(), "core-1");
  EXPECT_EQ(s.get<m::Node>(l.n2->id())->label(), "ext");
}

// ---- rollback -------------------------------------------------------------------------------------

TEST_F(DbTest, ClosingWithoutCommitRestoresEverythingTheSessionChanged) {
  auto h = open();
  SmallLab l;
  {
    Session s = h->db_session_cls()();
    l = build_small_lab(s);
    s.commit();
  }
  // The ids are copied now because the lists themselves are about to change. Reading rows needs no
  // open session; only changing them does.
  auto before_nodes = ids(l.lab->nodes());
  auto before_links = ids(l.lab->links());
  {
    Session s = h->db_session_cls()();
    l.lab->set_title("changed");
    l.link->set_link_capture_key("new-key");
    // Both sides of a relationship move together: the node's parent pointer is cleared and the
    // lab's list shrinks, so a rollback has to restore the two of them.
    l.n1->set_lab(nullptr);                      // moves out of the lab's list
    auto n3 = m::make<m::Node>();
    n3->set_lab(l.lab);                          // a new row joins the session
    s.delete_(*l.n2);                            // with its interface and the link
    l.deployment->set_compute(nullptr);
    // Two nodes at first, less n1 which moved out, plus n3, less the deleted n2, leaves one.
    EXPECT_EQ(l.lab->nodes().size(), 1u);
    EXPECT_EQ(s.get<m::Node>(l.n2->id()), nullptr);
    // n3 was never passed to add(); setting its lab was enough for the session to find it.
    EXPECT_NE(s.get<m::Node>(n3->id()), nullptr);
  }  // closed without commit
  Session s = h->db_session_cls()();
  EXPECT_EQ(l.lab->title(), "Lab");
  EXPECT_EQ(ids(l.lab->nodes()), before_nodes);
  EXPECT_EQ(ids(l.lab->links()), before_links);
  EXPECT_EQ(l.n1->lab(), l.lab.get());
  // The pointers are compared, not just the ids: undoing a delete brings back the same object, so
  // pointers held elsewhere remain valid.
  EXPECT_EQ(s.get<m::Node>(l.n2->id()), l.n2);
  EXPECT_EQ(l.n2->row_state(), m::RowState::persistent);
  EXPECT_EQ(l.i2a->link(), l.link.get());
  EXPECT_EQ(l.deployment->compute(), l.compute.get());
  EXPECT_EQ(ids(l.compute->deployments()), std::vector<std::string>{l.deployment->id()});
  EXPECT_EQ(s.all<m::Node>().size(), 2u);
  // The capture key index has to be rolled back with the row. The old key must find the link again
  // and the new one must find nothing.
  EXPECT_EQ(ids(s.links_by_capture_key("cap-" + l.link->id())), std::vector<std::string>{l.link->id()});
  EXPECT_TRUE(s.links_by_capture_key("new-key").empty());
  // Nothing reached the file.
  s.commit();
  // Two nodes means that n3 was not written and that n2 was not removed, even after a commit by
  // the session that followed.
  EXPECT_EQ(file_count(path, "node"), 2);
  EXPECT_EQ(file_count(path, "link"), 1);
}

// A lab's removal takes its children last first; undoing it must still put every list back in
// its order, and committing it must leave no row of the lab in the file.
TEST_F(DbTest, LabRemovalUndoKeepsEveryListInOrderAndCommitLeavesNothing) {
  auto h = open();
  SmallLab l;
  std::vector<std::shared_ptr<m::Node>> more;
  {
    Session s = h->db_session_cls()();
    l = build_small_lab(s);
    // Enough rows to make a mistake in the order visible. Each round adds a node, two interfaces
    // and a link; in rounds 0, 2 and 4 the link ends at i1b, so that interface gains three links
    // owned by different nodes.
    for (int i = 0; i < 6; ++i) {
      auto n = m::make<m::Node>();
      n->set_label("extra" + std::to_string(i));
      n->set_lab(l.lab);
      auto a = make_interface(n, 0), b = make_interface(n, 1);
      auto link = m::make<m::Link>();
      link->set_lab(l.lab);
      link->set_interface_a(a);
      link->set_interface_b(i % 2 == 0 ? l.i1b : b);  // some links reach back to the first node
      more.push_back(n);
    }
    s.commit();
  }
  // These lists are saved before the removal because the undo has to rebuild more than the lab's
  // own lists: the interfaces of a node and the links of an interface lose their members in the
  // same cascade.
  const auto nodes = ids(l.lab->nodes()), links = ids(l.lab->links()), ifaces = ids(l.lab->interfaces());
  const auto n1_ifaces = ids(l.n1->interfaces()), i1b_links = ids(l.i1b->links_b());
  // Two nodes from the small lab and six from the loop. Stopping here if the number is wrong keeps
  // the later comparisons from passing on a lab that is too small.
  ASSERT_EQ(nodes.size(), 8u);
  {
    Session s = h->db_session_cls()();
    s.delete_(*l.lab);
    EXPECT_TRUE(l.lab->nodes().empty());
    EXPECT_TRUE(l.lab->links().empty());
    EXPECT_TRUE(l.lab->interfaces().empty());
    EXPECT_EQ(s.get<m::Node>(more[3]->id()), nullptr);
  }  // closed without commit
  EXPECT_EQ(ids(l.lab->nodes()), nodes);
  EXPECT_EQ(ids(l.lab->links()), links);
  EXPECT_EQ(ids(l.lab->interfaces()), ifaces);
  EXPECT_EQ(ids(l.n1->interfaces()), n1_ifaces);
  EXPECT_EQ(ids(l.i1b->links_b()), i1b_links);
  Session s = h->db_session_cls()();
  EXPECT_EQ(s.get<m::Node>(more[3]->id()), more[3]);
  // The same lab is removed again after the undo, so this also shows that the restored rows can be
  // deleted and written like untouched ones.
  s.delete_(*l.lab);
  s.commit();
  EXPECT_EQ(file_count(path, "node"), 0);
  EXPECT_EQ(file_count(path, "interface"), 0);
  EXPECT_EQ(file_count(path, "link"), 0);
}

// The page cache of the file filled while a big lab was written holds, once the lab is removed,
// pages of rows that no longer exist: the commit of the removal gives it back.
TEST_F(DbTest, CommittedRemovalOfABigLabGivesBackThePageCache) {
  auto h = open();
  // Asks SQLite how many bytes of page cache the graph's own connection holds. It has to be that
  // connection, since every connection has its own cache unless shared cache is on; the last
  // argument 0 leaves the counters as they are.
  auto cache_bytes = [&] {
    int used = 0, high = 0;
    EXPECT_EQ(sqlite3_db_status(h->graph().connection().get(), SQLITE_DBSTATUS_CACHE_USED, &used, &high, 0),
              SQLITE_OK);
    return used;
  };
  SmallLab l;
  {
    Session s = h->db_session_cls()();
    l = build_small_lab(s);
    // 1500 labels of a little over 1000 characters come to about 1.5 MB before any other column is
    // counted, enough to carry the cache past the 1 MiB bound checked below.
    for (int i = 0; i < 1500; ++i) {
      auto n = m::make<m::Node>();
      n->set_label("node-" + std::to_string(i) + std::string(1000, 'x'));
      n->set_lab(l.lab);
      make_interface(n, 0);
    }
    s.commit();
  }
  // Without a full cache to begin with, the final check would pass even if nothing was given back.
  ASSERT_GT(cache_bytes(), 1 << 20);
  {
    // A small removal keeps the cache.
    Session s = h->db_session_cls()();
    // One node out of some 1500 is removed, so nearly all cached pages still hold live rows and
    // are worth keeping.
    s.delete_(*l.lab->nodes().back());
    s.commit();
    EXPECT_GT(cache_bytes(), 1 << 20);
  }
  Session s = h->db_session_cls()();
  s.delete_(*l.lab);
  s.commit();
  // 64 << 10 is 65536 bytes, far below the 1 MiB held before. The handler is still open here, so
  // the drop comes from the commit and not from closing the connection.
  EXPECT_LT(cache_bytes(), 64 << 10);
  EXPECT_EQ(file_count(path, "node"), 0);
}

TEST_F(DbTest, TwoOpenSessionsEachCommitOrUndoTheirOwnChanges) {
  auto h = open();
  SmallLab l;
  {
    Session s = h->db_session_cls()();
    l = build_small_lab(s);
    s.commit();
  }
  // Both sessions work on the same graph and the same lab row, so each has to remember its own
  // changes separately for one to be undone without the other.
  Session a = h->db_session_cls()();
  Session b = h->db_session_cls()();
  a.get<m::Lab>(l.lab->id())->set_title("from a");  // a is the session used last
  auto from_a = m::make<m::Node>();
  from_a->set_lab(l.lab);
  // The lookup through b does more than find the row: it makes b the session used last, so the new
  // notes and the node made next are recorded under b.
  b.get<m::Lab>(l.lab->id())->set_notes("from b");
  auto from_b = m::make<m::Node>();
  from_b->set_lab(l.lab);
  // The order matters: b commits while a still has an open change to the same lab, and the
  // rollback of a that follows must take back the title without touching what b stored.
  b.commit();
  a.rollback();
  EXPECT_EQ(l.lab->title(), "Lab");
  EXPECT_EQ(l.lab->notes(), "from b");
  // from_a stood between the old nodes and from_b in the list. Taking it out must leave the others
  // in their places.
  EXPECT_EQ(ids(l.lab->nodes()), (std::vector<std::string>{l.n1->id(), l.n2->id(), from_b->id()}));
  EXPECT_EQ(b.get<m::Node>(from_a->id()), nullptr);
  EXPECT_EQ(b.get<m::Node>(from_b->id()), from_b);
  // The two nodes of the small lab and from_b; the node made under a never reached the file.
  EXPECT_EQ(file_count(path, "node"), 3);
}

TEST_F(DbTest, ChangingAStoredRowWithoutASessionIsRefusedAndChangesNothing) {
  auto h = open();
  SmallLab l;
  {
    Session s = h->db_session_cls()();
    l = build_small_lab(s);
    s.commit();
  }
  // The session above is closed, so there is nowhere to record how to undo the change. The refusal
  // has to come before the field or a list is touched, which the checks below confirm.
  EXPECT_THROW(l.lab->set_title("nope"), DbError);
  EXPECT_THROW(l.n1->set_lab(nullptr), DbError);
  EXPECT_EQ(l.lab->title(), "Lab");
  EXPECT_EQ(l.n1->lab(), l.lab.get());
  EXPECT_EQ(l.lab->nodes().size(), 2u);
}

TEST_F(DbTest, FailedCommitLeavesTheSessionToRollBack) {
  auto h = open();
  SmallLab l;
  {
    Session s = h->db_session_cls()();
    l = build_small_lab(s);
    s.commit();
  }
  Session s = h->db_session_cls()();
  l.lab->set_title("kept until rollback");
  auto twin = m::make<m::BuiltinUser>();
  twin->set_username("alice");  // the name is taken
  // add() accepts the second "alice"; the clash is found when the row is written, so it is the
  // commit that throws.
  s.add(twin);
  EXPECT_THROW(s.commit(), DbError);
  // A failed commit undoes the transaction in the file but not the objects. The session keeps its
  // changes until rollback() is called or the session is closed.
  EXPECT_EQ(l.lab->title(), "kept until rollback");
  s.rollback();
  EXPECT_EQ(l.lab->title(), "Lab");
  EXPECT_EQ(s.get<m::BuiltinUser>(twin->id()), nullptr);
  EXPECT_EQ(file_count(path, "builtin_user"), 1);
}

// The transaction's own statements are prepared once: one refused at its final step must leave
// them usable, so the next commit of the same graph begins, writes and ends as usual.
TEST_F(DbTest, CommitRefusedAtItsEndRollsBackAndTheNextCommitSucceeds) {
  auto h = open();
  SmallLab l;
  {
    Session s = h->db_session_cls()();
    l = build_small_lab(s);
    s.commit();
  }
  // The trigger must be made on the graph's own connection, because a TEMP trigger exists only for
  // the connection that created it and would not act on commits made through another.
  Connection& c = h->graph().connection();
  // A row that names no lab, written by the same transaction: refused only at its end.
  c.exec(
      "CREATE TEMP TRIGGER orphan_on_title AFTER UPDATE OF title ON main.lab BEGIN "
      "INSERT INTO node (id, lab_id) VALUES ('orphan-node', 'no-such-lab'); END");
  Session s = h->db_session_cls()();
  l.lab->set_title("refused");
  // A plain try block is used instead of EXPECT_THROW because the error code is examined: it shows
  // that the foreign key, and not some other failure, stopped the commit.
  try {
    s.commit();
    ADD_FAILURE() << "the commit was not refused";
  } catch (const DbError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_FOREIGNKEY) << e.what();
  }
  // SQLite keeps a transaction open when its COMMIT is refused over a deferred foreign key, so an
  // explicit ROLLBACK has to follow. A non-zero result means that no transaction is open.
  EXPECT_TRUE(sqlite3_get_autocommit(c.get())) << "the refused transaction is still open";
  s.rollback();
  EXPECT_EQ(l.lab->title(), "Lab");
  // The trigger fires on every change of a title, so it has to go before the commits below can
  // succeed.
  c.exec("DROP TRIGGER orphan_on_title");
  // Two rounds, since the prepared statements must work once right after the refusal and again
  // after a commit that ended normally.
  for (const char* title : {"first", "second"}) {
    l.lab->set_title(title);
    s.commit();
    Statement st = c.prepare("SELECT title FROM lab WHERE id = ?1");
    st.bind(1, l.lab->id());
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0), title);
  }
  // The row the trigger inserted went away with its transaction, leaving the two nodes of the
  // small lab.
  EXPECT_EQ(file_count(path, "node"), 2);
}

TEST_F(DbTest, RollbackHooksRunOnceAfterTheRowsAreBackAndCommitDropsThem) {
  auto h = open();
  SmallLab l;
  {
    Session s = h->db_session_cls()();
    l = build_small_lab(s);
    s.commit();
  }
  std::vector<std::string> seen;
  // Makes a hook that records its name and the lab's title at the moment it runs. "first:Lab" thus
  // proves that the row was restored beforehand, where "first:changed" would mean that it was not.
  // The name is captured by value because the parameter is gone by the time the hook runs.
  auto hook = [&](std::string name) {
    return [&seen, &l, name] { seen.push_back(name + ":" + l.lab->title()); };
  };
  // Rollback: newest first, the rows already restored, once only.
  {
    Session s = h->db_session_cls()();
    l.lab->set_title("changed");
    s.on_rollback(hook("first"));
    s.on_rollback(hook("second"));
    s.rollback();
    EXPECT_EQ(seen, (std::vector<std::string>{"second:Lab", "first:Lab"}));
    // The first rollback used up the hooks, so a second one finds nothing to run.
    s.rollback();
    EXPECT_EQ(seen.size(), 2u);
  }
  // Commit drops the hook; a later close runs nothing.
  seen.clear();
  {
    Session s = h->db_session_cls()();
    l.lab->set_notes("committed");
    s.on_rollback(hook("dropped"));
    s.commit();
  }
  EXPECT_TRUE(seen.empty());
  // A failed commit keeps it for the rollback that follows; destruction and a moved session run it.
  {
    Session s = h->db_session_cls()();
    l.lab->set_title("failing");
    auto twin = m::make<m::BuiltinUser>();
    twin->set_username("alice");  // the name is taken
    s.add(twin);
    s.on_rollback(hook("after failed commit"));
    EXPECT_THROW(s.commit(), DbError);
    EXPECT_TRUE(seen.empty());
    // The move hands the pending changes and the hook to the new session. Both are destroyed at
    // the end of the block, and the single entry expected below means that the one moved from runs
    // nothing.
    Session moved(std::move(s));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"after failed commit:Lab"}));
}

TEST_F(DbTest, CommitHooksRunAfterTheRowsAreStoredAndRollbackDropsThem) {
  auto h = open();
  SmallLab l;
  {
    Session s = h->db_session_cls()();
    l = build_small_lab(s);
    s.commit();
  }
  // Reads the title by SQL because the object already shows the new one before the commit. If the
  // row is missing the result is "none", so a hook that ran too early could not go unnoticed.
  auto stored_title = [&] {
    Statement st = h->graph().connection().prepare("SELECT title FROM lab WHERE id = ?1");
    st.bind(1, l.lab->id());
    return st.step() ? st.column_text(0) : std::string("none");
  };
  std::vector<std::string> seen;
  {
    Session s = h->db_session_cls()();
    l.lab->set_title("stored");
    // Commit hooks run in the order they were registered, the reverse of rollback hooks, which run
    // newest first.
    s.on_commit([&] { seen.push_back("first:" + stored_title()); });
    s.on_commit([&] { seen.push_back("second"); });
    EXPECT_TRUE(seen.empty());
    s.commit();
    EXPECT_EQ(seen, (std::vector<std::string>{"first:stored", "second"}));
    s.commit();  // once only
    EXPECT_EQ(seen.size(), 2u);
  }
  // Rollback, a failed commit and destruction run none; the serial follows a move.
  seen.clear();
  {
    Session s = h->db_session_cls()();
    l.lab->set_title("undone");
    s.on_commit([&] { seen.push_back("dropped"); });
    s.rollback();
    // The rollback has dropped the hook together with the change, so a later commit of the same
    // session must not bring it back.
    s.commit();
    auto twin = m::make<m::BuiltinUser>();
    twin->set_username("alice");  // the name is taken
    s.add(twin);
    s.on_commit([&] { seen.push_back("failed commit"); });
    EXPECT_THROW(s.commit(), DbError);
    const auto serial = s.serial();
    Session moved(std::move(s));
    EXPECT_EQ(moved.serial(), serial);
    // The temporary session is alive at the same time as the moved one and must have a number of
    // its own, so a serial identifies one session.
    EXPECT_NE(h->db_session_cls()().serial(), serial);
  }
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(stored_title(), "stored");
}

// ---- cascades -------------------------------------------------------------------------------------

struct CascadeCase {
  const char* name;
  // A function, since the rows do not exist until the test has built its lab. It returns the
  // common base type so that one test body can delete rows of any kind.
  std::function<m::RowBase&(SmallLab&)> victim;
  std::map<std::string, std::int64_t> rows_after;  // table -> rows left in the file
};

// Joins the temporary file and open() of the plain fixture with GetParam(), which supplies the
// case.
class CascadeTest : public DbTest, public ::testing::WithParamInterface<CascadeCase> {};

TEST_P(CascadeTest, DeleteRemovesWhatTheRowOwnsInGraphAndFile) {
  const CascadeCase& c = GetParam();
  auto h = open();
  SmallLab l;
  {
    Session s = h->db_session_cls()();
    l = build_small_lab(s);
    s.commit();
  }
  {
    Session s = h->db_session_cls()();
    s.delete_(c.victim(l));
    for (const auto& [table, n] : c.rows_after) {
      // The result of the search is dereferenced as it stands, so a table named in a case has to
      // be one of all_tables(). The name is captured through an initialiser because C++17 lambdas
      // cannot capture a structured binding directly.
      const m::TableDesc* t = *std::find_if(m::all_tables().begin(), m::all_tables().end(),
                                            [&table = table](const m::TableDesc* d) { return d->name == table; });
      // The graph is counted before the commit and the file after it, which shows that the cascade
      // happens in memory at once and that the commit then carries the same rows over.
      EXPECT_EQ(static_cast<std::int64_t>(h->graph().count(*t)), n) << table << " in the graph";
    }
    s.commit();
  }
  for (const auto& [table, n] : c.rows_after) EXPECT_EQ(file_count(path, table), n) << table << " in the file";
  // What was left still loads into a consistent graph.
  h.reset();
  auto again = open();
}

// The counts cover what must stay as well as what must go. Deleting n1 takes i1a and i1b and
// leaves i2a, so one interface remains, but the link goes because it has lost an end. Deleting i2a
// takes the link as well, yet both network devices stay, since they belong to the deployment of
// n1.
INSTANTIATE_TEST_SUITE_P(
    Cascades, CascadeTest,
    ::testing::Values(
        CascadeCase{"lab",
                    [](SmallLab& l) -> m::RowBase& { return *l.lab; },
                    {{"lab", 0}, {"node", 0}, {"interface", 0}, {"link", 0}, {"annotation", 0},
                     {"smart_annotation", 0}, {"external_connector_mapping", 0}, {"lab_group_association", 0},
                     {"node_configuration", 0}, {"node_deployment", 0}, {"serial_device", 0},
                     {"network_device", 0}, {"builtin_user", 1}, {"user_group", 1}, {"compute_host", 1},
                     {"external_connector", 1}, {"resource_pool", 1}}},
        CascadeCase{"node",
                    [](SmallLab& l) -> m::RowBase& { return *l.n1; },
                    {{"lab", 1}, {"node", 1}, {"interface", 1}, {"link", 0}, {"node_configuration", 0},
                     {"node_deployment", 0}, {"serial_device", 0}, {"network_device", 0}, {"compute_host", 1}}},
        CascadeCase{"deployment",
                    [](SmallLab& l) -> m::RowBase& { return *l.deployment; },
                    {{"node", 2}, {"interface", 3}, {"node_deployment", 0}, {"serial_device", 0},
                     {"network_device", 0}}},
        CascadeCase{"interface with a link",
                    [](SmallLab& l) -> m::RowBase& { return *l.i2a; },
                    {{"node", 2}, {"interface", 2}, {"link", 0}, {"network_device", 2}}},
        CascadeCase{"group",
                    [](SmallLab& l) -> m::RowBase& { return *l.group; },
                    {{"lab", 1}, {"user_group", 0}, {"group_member", 0}, {"lab_group_association", 0},
                     {"builtin_user", 1}}},
        CascadeCase{"pool (nullified, not cascaded)",
                    [](SmallLab& l) -> m::RowBase& { return *l.pool; },
                    {{"resource_pool", 0}, {"node_deployment", 1}, {"builtin_user", 1}}}),
    [](const auto& info) {
      // gtest accepts only letters, digits and underscores in these names, so "interface with a
      // link" becomes interface_with_a_link. The cast is needed because isalnum is undefined for
      // negative char values.
      std::string n = info.param.name;
      std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
      return n;
    });

TEST_F(DbTest, DeletingAPoolClearsTheKeysThatNamedIt) {
  auto h = open();
  SmallLab l;
  {
    Session s = h->db_session_cls()();
    l = build_small_lab(s);
    s.commit();
    s.delete_(*l.pool);
    // The keys are cleared in the graph during the delete, before anything is written, so no row
    // is left pointing at a pool that is gone.
    EXPECT_EQ(l.deployment->resource_pool(), nullptr);
    EXPECT_EQ(l.owner->resource_pool(), nullptr);
    s.commit();
  }
  h.reset();
  auto again = open();
  Session s = again->db_session_cls()();
  EXPECT_EQ(s.get<m::NodeDeployment>(l.deployment->id())->resource_pool(), nullptr);
  EXPECT_EQ(s.get<m::BuiltinUser>(l.owner->id())->resource_pool(), nullptr);
}

TEST_F(DbTest, DetachedDeploymentAndMappingAreDeletedAsOrphans) {
  auto h = open();
  SmallLab l;
  {
    Session s = h->db_session_cls()();
    l = build_small_lab(s);
    s.commit();
    auto fresh = m::make<m::NodeDeployment>();
    fresh->set_compute(l.compute);
    l.n1->set_deployment(fresh);  // replaces the former placement
    // A mapping without a lab has no owner left, so clearing the parent deletes the row even
    // though delete_ is never called.
    l.mapping->set_lab(nullptr);
    EXPECT_EQ(l.deployment->row_state(), m::RowState::deleted);
    EXPECT_EQ(l.mapping->row_state(), m::RowState::deleted);
    EXPECT_EQ(l.n1->deployment(), fresh.get());
    // Deleting the replaced deployment cascades in turn to the devices it owned.
    EXPECT_EQ(s.get<m::SerialDevice>(l.serial->id()), nullptr);
    s.commit();
  }
  // The one row left is the new deployment. It was given no devices, which is why the device
  // tables below are empty.
  EXPECT_EQ(file_count(path, "node_deployment"), 1);
  EXPECT_EQ(file_count(path, "serial_device"), 0);
  EXPECT_EQ(file_count(path, "network_device"), 0);
  EXPECT_EQ(file_count(path, "external_connector_mapping"), 0);
  // The mapping only referred to the connector and did not own it, so the connector stays.
  EXPECT_EQ(file_count(path, "external_connector"), 1);
  {
    Session s = h->db_session_cls()();
    l.n1->set_deployment(nullptr);  // undeploy
    s.commit();
  }
  EXPECT_EQ(file_count(path, "node_deployment"), 0);
}

// ---- identity and queries -----------------------------------------------------------------------------

TEST_F(DbTest, EveryLookupOfARowGivesTheSameObject) {
  SmallLab l;
  {
    auto h = open();
    Session s = h->db_session_cls()();
    l = build_small_lab(s);
    s.commit();
  }
  auto h = open();
  // Two sessions of one handler, to show that the objects belong to the graph and not to the
  // session that looked them up.
  Session s1 = h->db_session_cls()();
  Session s2 = h->db_session_cls()();
  auto a = s1.get<m::Node>(l.n1->id());
  EXPECT_EQ(a, s1.get<m::Node>(l.n1->id()));
  EXPECT_EQ(a, s2.get<m::Node>(l.n1->id()));
  // The same row is reached by id, through a list, through a link and by prefix. If one of these
  // paths gave a copy, changes made through it would not be seen by the others.
  EXPECT_EQ(a, s1.get<m::Lab>(l.lab->id())->nodes()[0]);
  EXPECT_EQ(a.get(), s1.get<m::Link>(l.link->id())->node_a());
  EXPECT_EQ(a, s2.nodes_by_id_prefix(l.n1->id()).at(0));
}

// Loaded rows share memory with the rest of their load; the ones a caller keeps stay whole after
// the graph and every other row of the load are gone, and so do rows deleted from the graph.
TEST_F(DbTest, LoadedRowsKeptByTheCallerOutliveTheGraph) {
  SmallLab l;
  {
    auto h = open();
    Session s = h->db_session_cls()();
    l = build_small_lab(s);
    s.commit();
  }
  // Held outside the block so that they are still owned here when the session and the handler are
  // destroyed.
  std::shared_ptr<m::Interface> kept;
  std::shared_ptr<m::Node> gone;
  {
    auto h = open();
    Session s = h->db_session_cls()();
    kept = s.get<m::Interface>(l.i2a->id());
    gone = s.get<m::Node>(l.n1->id());
    // Deleting n1 takes its own interfaces and the link, but not the kept interface, which sits on
    // the other node. That gives one row deleted from the graph and one that was still in it when
    // the graph went away.
    s.delete_(*gone);
    s.commit();
    EXPECT_EQ(gone->row_state(), m::RowState::deleted);
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id(), l.i2a->id());
  EXPECT_EQ(kept->label(), l.i2a->label());
  EXPECT_EQ(kept->node(), nullptr);  // the graph dropped its parent pointers on the way out
  EXPECT_EQ(gone->label(), l.n1->label());
  kept->set_label("detached");  // no graph any more: a plain field change
  EXPECT_EQ(kept->label(), "detached");
}

TEST_F(DbTest, QueriesSeePendingAddsAndDeletes) {
  auto h = open();
  Session s = h->db_session_cls()();
  SmallLab l = build_small_lab(s);  // nothing committed yet
  EXPECT_EQ(s.get<m::Lab>(l.lab->id()), l.lab);
  EXPECT_EQ(s.all<m::Node>().size(), 2u);
  EXPECT_TRUE(s.exists<m::Node>([&](const m::Node& n) { return n.lab_id() == l.lab->id() && n.id() == l.n2->id(); }));
  EXPECT_EQ(ids(s.links_by_capture_key("cap-" + l.link->id())), std::vector<std::string>{l.link->id()});
  EXPECT_EQ(ids(s.deployments_on_compute(l.compute->id())), std::vector<std::string>{l.deployment->id()});
  // n2 has not been stored yet, so this delete only has to take it, its interface and the link out
  // of the pending work; the commit then writes what is left.
  s.delete_(*l.n2);
  EXPECT_EQ(s.get<m::Node>(l.n2->id()), nullptr);
  EXPECT_FALSE(s.exists<m::Node>([&](const m::Node& n) { return n.id() == l.n2->id(); }));
  // The link went with the interface at one of its ends, and the key index has to forget it as
  // well.
  EXPECT_TRUE(s.links_by_capture_key("cap-" + l.link->id()).empty());
  EXPECT_TRUE(s.nodes_by_id_prefix(l.n2->id()).empty());
  s.commit();
  EXPECT_EQ(file_count(path, "node"), 1);
  EXPECT_EQ(file_count(path, "link"), 0);
}

// A session that builds across suspension points keeps its new rows to itself: other sessions
// neither find them by any query nor reach them through a delete, and their commits and
// rollbacks neither write nor lose them. The maker's commit shows them to everyone.
TEST_F(DbTest, RowsKeptPrivateAreTheMakersOwnUntilItsCommit) {
  auto h = open();
  SmallLab shared;
  {
    Session s = h->db_session_cls()();
    shared = build_small_lab(s, "shared");
    s.commit();
  }
  Session maker = h->db_session_cls()();
  // Has to come before the rows are made. It holds until the session's next commit or rollback,
  // after which new rows are visible at once, as the end of this test shows.
  maker.keep_new_rows_private();
  auto lab = m::make<m::Lab>();
  lab->set_title("private");
  lab->set_owner(shared.owner);  // the owner's list of labs now holds it
  maker.add(lab);
  auto node = m::make<m::Node>();
  node->set_label("p1");
  node->set_node_definition("router");
  node->set_lab(lab);  // joins the graph with the lab, privately too
  auto ia = make_interface(node, 0);
  // This interface is private but sits on a node that everyone sees, so a private row now hangs
  // from a shared one. The refused delete of that node further down depends on it.
  auto ib = make_interface(shared.n2, 3);
  ib->set_lab(lab);
  auto link = m::make<m::Link>();
  link->set_lab(lab);
  link->set_interface_a(ia);
  link->set_interface_b(ib);
  link->set_link_capture_key("cap-private");
  EXPECT_EQ(maker.get<m::Lab>(lab->id()), lab);
  EXPECT_EQ(ids(maker.nodes_by_id_prefix(node->id())), std::vector<std::string>{node->id()});
  EXPECT_EQ(ids(maker.links_by_capture_key("cap-private")), std::vector<std::string>{link->id()});

  Session other = h->db_session_cls()();
  // Goes through the lookup by id, the full lists, the conditions, the id prefix and the key index
  // one by one, since a private row must be held back on every one of these paths.
  const auto sees_none = [&](Session& s, const char* when) {
    EXPECT_EQ(s.get<m::Lab>(lab->id()), nullptr) << when;
    EXPECT_EQ(s.get<m::Node>(node->id()), nullptr) << when;
    EXPECT_EQ(ids(s.all<m::Lab>()), std::vector<std::string>{shared.lab->id()}) << when;
    // The three interfaces of the shared lab; ia and ib are in the graph too but must not be
    // counted.
    EXPECT_EQ(s.all<m::Interface>().size(), 3u) << when;
    EXPECT_FALSE(s.exists<m::Node>([](const m::Node& n) { return n.label() == "p1"; })) << when;
    EXPECT_EQ(s.one_or_none<m::Link>([&](const m::Link& l) { return l.lab_id() == lab->id(); }), nullptr) << when;
    EXPECT_TRUE(s.nodes_by_id_prefix(node->id()).empty()) << when;
    EXPECT_TRUE(s.links_by_capture_key("cap-private").empty()) << when;
  };
  sees_none(other, "before the other session changes anything");
  // The other session's own work goes to the file alone.
  other.get<m::Lab>(shared.lab->id())->set_title("changed by other");
  auto theirs = m::make<m::Node>();
  theirs->set_label("theirs");
  theirs->set_node_definition("router");
  theirs->set_lab(shared.lab);
  other.commit();
  EXPECT_EQ(file_count(path, "lab"), 1);
  // Two shared nodes and the new one. The private node "p1" would have made it four.
  EXPECT_EQ(file_count(path, "node"), 3);
  EXPECT_EQ(file_count(path, "interface"), 3);
  // Deleting what leads to a private row (the owner, the other end's node) fails, and its
  // rollback leaves the private rows as they were.
  const struct {
    const char* what;
    std::function<void(Session&)> remove;
  } reaching[] = {
      {"the owner of the private lab", [&](Session& d) { d.delete_(*d.get<m::BuiltinUser>(shared.owner->id())); }},
      {"the node of a private interface", [&](Session& d) { d.delete_(*d.get<m::Node>(shared.n2->id())); }},
  };
  for (const auto& k : reaching) {
    Session deleter = h->db_session_cls()();
    // The delete itself throws, not a later commit, as soon as its cascade reaches a row that
    // another session is still making. Part of the cascade may have been done by then, so the
    // rollback after it is needed.
    EXPECT_THROW(k.remove(deleter), RowBeingMade) << k.what;
    deleter.rollback();
    EXPECT_EQ(lab->owner(), shared.owner.get()) << k.what;
    EXPECT_EQ(ib->node(), shared.n2.get()) << k.what;
    // Still pending: the private lab is neither stored nor dropped by what the other session
    // tried.
    EXPECT_EQ(lab->row_state(), m::RowState::pending) << k.what;
    EXPECT_EQ(other.get<m::Node>(shared.n2->id()), shared.n2) << k.what;
  }
  sees_none(other, "after the refused deletes");

  maker.commit();
  // The other session gets the same object the maker built, so the commit reveals the rows in the
  // shared graph without a reload.
  EXPECT_EQ(other.get<m::Lab>(lab->id()), lab);
  EXPECT_EQ(ids(other.links_by_capture_key("cap-private")), std::vector<std::string>{link->id()});
  EXPECT_EQ(file_count(path, "lab"), 2);
  EXPECT_EQ(file_count(path, "node"), 4);
  // Privacy ends with the commit: the maker's next rows are everyone's at once.
  auto later = m::make<m::Node>();
  later->set_label("later");
  later->set_node_definition("router");
  later->set_lab(lab);
  // Found before any commit, which is how rows of an ordinary session behave.
  EXPECT_EQ(other.get<m::Node>(later->id()), later);
  maker.rollback();

  // A private build given up leaves nothing, and the session is an ordinary one again.
  maker.keep_new_rows_private();
  auto dropped = m::make<m::Lab>();
  dropped->set_title("dropped");
  dropped->set_owner(shared.owner);
  maker.add(dropped);
  maker.rollback();
  EXPECT_FALSE(dropped->hidden());
  EXPECT_EQ(other.get<m::Lab>(dropped->id()), nullptr);
  // The list of the shared owner had taken in the dropped lab, so the rollback must remove it
  // there and leave the two stored labs in order.
  EXPECT_EQ(ids(shared.owner->labs()), (std::vector<std::string>{shared.lab->id(), lab->id()}));
  auto open_again = m::make<m::Lab>();
  open_again->set_title("open");
  maker.add(open_again);
  EXPECT_EQ(other.get<m::Lab>(open_again->id()), open_again);
}

// A private session's rows can be written on another thread, in one transaction of a second
// connection, and shown once the loop finishes the commit; a session with any other change
// commits on the loop, and a write that fails leaves the file and the graph as they were.
TEST_F(DbTest, PrivateRowsWrittenElsewhereReachTheFileWholeOrNotAtAll) {
  auto h = open();
  SmallLab shared;
  {
    Session s = h->db_session_cls()();
    shared = build_small_lab(s, "shared");
    s.commit();
  }
  Session other = h->db_session_cls()();
  Session maker = h->db_session_cls()();
  maker.keep_new_rows_private();
  auto lab = m::make<m::Lab>();
  lab->set_title("written elsewhere");
  lab->set_owner(shared.owner);
  maker.add(lab);
  for (int i = 0; i < 3; ++i) {
    auto node = m::make<m::Node>();
    node->set_label("w" + std::to_string(i));
    node->set_node_definition("router");
    node->set_lab(lab);
  }
  // Returns a function that does the writing, or an empty one if the session's changes cannot
  // leave the loop, so the result must be tested before it is called.
  auto write = maker.write_elsewhere();
  ASSERT_TRUE(write);
  // The join makes sure that the write is complete before the file is counted and before the
  // commit is finished on this thread.
  std::thread(write).join();
  // One lab and two nodes from before, plus the new lab with its three nodes, gives 2 and 5: the
  // rows are in the file although the graph still hides them.
  EXPECT_EQ(file_count(path, "lab"), 2);
  EXPECT_EQ(file_count(path, "node"), 5);
  EXPECT_EQ(other.get<m::Lab>(lab->id()), nullptr) << "shown only when the loop finishes the commit";
  // The second half of the commit. It changes the shared graph, so it runs on the thread that owns
  // the graph, and only after the write has succeeded.
  maker.finish_commit();
  EXPECT_EQ(other.get<m::Lab>(lab->id()), lab);
  EXPECT_TRUE(lab->stored());
  EXPECT_FALSE(maker.has_changes());
  {
    auto reread = open();
    Session r = reread->db_session_cls()();
    ASSERT_NE(r.get<m::Lab>(lab->id()), nullptr);
    EXPECT_EQ(ids(r.get<m::Lab>(lab->id())->nodes()), ids(lab->nodes()));
  }

  // Not for a session that also changed a row others see, nor for one that is not private.
  Session changer = h->db_session_cls()();
  changer.keep_new_rows_private();
  // A single change to a row that others can see is enough to make write_elsewhere() return an
  // empty function, even though the session also has private rows. The ordinary commit then stores
  // both.
  changer.get<m::Lab>(shared.lab->id())->set_title("changed");
  auto extra = m::make<m::Lab>();
  extra->set_title("extra");
  changer.add(extra);
  EXPECT_FALSE(changer.write_elsewhere());
  changer.commit();
  EXPECT_EQ(file_count(path, "lab"), 3);
  Session plain = h->db_session_cls()();
  auto open_lab = m::make<m::Lab>();
  open_lab->set_title("open");
  plain.add(open_lab);
  EXPECT_FALSE(plain.write_elsewhere());
  plain.rollback();

  // The owner exists only in another session's uncommitted work: the write fails as a whole.
  Session pending = h->db_session_cls()();
  auto later = m::make<m::BuiltinUser>();
  later->set_username("later");
  pending.add(later);
  Session failing = h->db_session_cls()();
  failing.keep_new_rows_private();
  auto orphan = m::make<m::Lab>();
  orphan->set_title("orphan");
  // The private lab names a user that is in the graph but not in the file. Rows written through
  // the second connection can refer only to what the file already holds.
  orphan->set_owner(later);
  failing.add(orphan);
  auto node = m::make<m::Node>();
  node->set_label("o1");
  node->set_node_definition("router");
  node->set_lab(orphan);
  auto failing_write = failing.write_elsewhere();
  ASSERT_TRUE(failing_write);
  // An exception that leaves a thread's function ends the whole program, so it is carried over to
  // this thread and thrown again here.
  std::exception_ptr failure;
  std::thread([&] {
    try {
      failing_write();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), DbError);
  // finish_commit() must not follow a failed write; the session is rolled back instead, which
  // takes its rows out of the graph.
  failing.rollback();
  EXPECT_EQ(file_count(path, "lab"), 3);
  EXPECT_EQ(file_count(path, "node"), 5);
  // Back to the state of a row that was never added to any session, ready to be dropped or added
  // again.
  EXPECT_EQ(orphan->row_state(), m::RowState::transient);
  EXPECT_EQ(other.get<m::Node>(node->id()), nullptr);
  pending.rollback();
  // The second connection is usable again after the failure.
  Session next = h->db_session_cls()();
  next.keep_new_rows_private();
  auto after = m::make<m::Lab>();
  after->set_title("after");
  next.add(after);
  auto next_write = next.write_elsewhere();
  ASSERT_TRUE(next_write);
  std::thread(next_write).join();
  next.finish_commit();
  // The three labs counted before and the new one, which proves that the failed transaction was
  // ended on the second connection.
  EXPECT_EQ(file_count(path, "lab"), 4);
}

TEST_F(DbTest, QueriesFilterByEqualityAndIdPrefixWithoutWildcards) {
  auto h = open();
  Session s = h->db_session_cls()();
  SmallLab a = build_small_lab(s, "a");
  SmallLab b = build_small_lab(s, "b");
  s.commit();
  auto ext = s.filter<m::Node>([](const m::Node& n) { return n.node_definition() == "external_connector"; });
  EXPECT_EQ(ids(ext), (std::vector<std::string>{a.n2->id(), b.n2->id()}));
  // Both labs have a "core" annotation, so the lab id is needed to narrow it to one row. Without
  // it, as below, the query throws rather than picking one of the two.
  EXPECT_EQ(s.one_or_none<m::SmartAnnotation>([&](const m::SmartAnnotation& x) {
    return x.lab_id() == b.lab->id() && x.tag() == "core";
  }), b.smart);
  EXPECT_EQ(s.one_or_none<m::SmartAnnotation>([&](const m::SmartAnnotation& x) { return x.tag() == "edge"; }), nullptr);
  EXPECT_THROW(s.one_or_none<m::SmartAnnotation>([](const m::SmartAnnotation& x) { return x.tag() == "core"; }),
               MultipleResultsFound);
  // A prefix is compared as text: "%" and "_" are characters like any other.
  EXPECT_EQ(s.nodes_by_id_prefix("").size(), 4u);
  EXPECT_TRUE(s.nodes_by_id_prefix("%").empty());
  EXPECT_TRUE(s.nodes_by_id_prefix("_").empty());
  const std::string& id = a.n1->id();
  auto by_prefix = s.nodes_by_id_prefix(id.substr(0, 8));
  // Another id may happen to share the first eight characters, so the test asks that the node is
  // among the results and that each result has the prefix, not that there is exactly one.
  EXPECT_NE(std::find(by_prefix.begin(), by_prefix.end(), a.n1), by_prefix.end());
  for (const auto& n : by_prefix) EXPECT_EQ(n->id().substr(0, 8), id.substr(0, 8));
  // One character longer than the full id, so the comparison must not stop at the end of the id
  // and call it a match.
  EXPECT_TRUE(s.nodes_by_id_prefix(id + "0").empty());
  EXPECT_TRUE(s.deployments_on_compute("no-such-host").empty());
}

TEST_F(DbTest, CaptureKeyIndexFollowsChangesAndRollback) {
  auto h = open();
  SmallLab l;
  {
    Session s = h->db_session_cls()();
    l = build_small_lab(s);
    s.commit();
  }
  // Copied out before the key changes, since the optional belongs to the link and will hold the
  // new value.
  std::string old_key = *l.link->link_capture_key();
  {
    Session s = h->db_session_cls()();
    l.link->set_link_capture_key("k2");
    // The index moves with the field at once: the link is found under the new key and no longer
    // under the old one, before any commit.
    EXPECT_TRUE(s.links_by_capture_key(old_key).empty());
    EXPECT_EQ(s.links_by_capture_key("k2").at(0), l.link);
  }
  Session s = h->db_session_cls()();
  EXPECT_EQ(s.links_by_capture_key(old_key).at(0), l.link);
  EXPECT_TRUE(s.links_by_capture_key("k2").empty());
  l.link->set_link_capture_key("k3");
  s.commit();
  h.reset();
  // A new handler has to build the index from the stored rows, so finding "k3" here covers loading
  // as well as changing.
  auto again = open();
  Session s2 = again->db_session_cls()();
  EXPECT_EQ(s2.links_by_capture_key("k3").at(0)->id(), l.link->id());
}

TEST_F(DbTest, MergeCopiesIntoTheGraphRowAndExpireDropsPendingChanges) {
  auto h = open();
  SmallLab l;
  {
    Session s = h->db_session_cls()();
    l = build_small_lab(s);
    s.commit();
  }
  Session s = h->db_session_cls()();
  // A separate object that carries the id of a stored row but is not in the graph, as if its
  // values had come from elsewhere.
  auto copy = m::make_with_id<m::Annotation>(l.annotation->id());
  copy->set_type("text");
  copy->set_text_content("changed");
  copy->set_x1(5);
  // merge() copies the values over and returns the row of the graph, not the object passed in. Go
  // on with the returned pointer; the copy stays outside the graph.
  auto merged = s.merge(copy);
  EXPECT_EQ(merged, l.annotation);
  EXPECT_EQ(merged->text_content(), "changed");
  EXPECT_EQ(merged->x1(), 5);
  EXPECT_EQ(merged->lab(), l.lab.get());  // a relationship the copy does not name stays

  auto fresh = m::make<m::Annotation>();
  // No row has this id yet, so there is nothing to copy into: the object itself joins the graph
  // and is returned.
  EXPECT_EQ(s.merge(fresh), fresh);
  EXPECT_EQ(fresh->row_state(), m::RowState::pending);

  l.lab->set_title("t2");
  l.lab->set_notes("n2");
  // Only the named fields go back to their stored values. The title returns to "Lab" while the
  // changed notes stay pending and are written by the commit below. A list such as "nodes" may be
  // named as well as a plain field.
  s.expire(*l.lab, {"title", "nodes"});
  EXPECT_EQ(l.lab->title(), "Lab");
  EXPECT_EQ(l.lab->notes(), "n2");
  EXPECT_THROW(s.expire(*l.lab, {"no_such_field"}), std::out_of_range);
  s.commit();
  h.reset();
  auto again = open();
  Session s2 = again->db_session_cls()();
  EXPECT_EQ(s2.get<m::Lab>(l.lab->id())->title(), "Lab");
  EXPECT_EQ(s2.get<m::Lab>(l.lab->id())->notes(), "n2");
  EXPECT_EQ(s2.get<m::Annotation>(l.annotation->id())->text_content(), "changed");
}

TEST_F(DbTest, UserLookupAndAddingARowTwice) {
  auto h = open();
  Session s = h->db_session_cls()();
  SmallLab l = build_small_lab(s);
  EXPECT_EQ(h->get_user_by_id(s, l.owner->id()), l.owner);
  EXPECT_EQ(h->get_user_by_id(s, std::string(m::NULL_UUID)), nullptr);
  s.add(l.lab);  // already in the graph: nothing happens
  auto clash = m::make_with_id<m::Lab>(l.lab->id());
  // A different object with an id already in use is refused by add() itself, not at the commit.
  // The graph holds one object per id, and a second would break every lookup by that id.
  EXPECT_THROW(s.add(clash), DbError);
  // The refusal leaves the object as it was before the call, so the commit that follows is not
  // affected by it.
  EXPECT_EQ(clash->row_state(), m::RowState::transient);
  s.commit();
  EXPECT_EQ(file_count(path, "lab"), 1);
}

}  // namespace
}  // namespace orvek_core::db::testing
