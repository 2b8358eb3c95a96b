/*
 * Holds the schema history as a list of SQL scripts and applies to a SQLite file those it still
 * lacks. migrations() is the one list the rest works from: head_version() reads its last entry,
 * and migrate() finds the recorded version in it and runs what follows. The recorded version lives
 * in a one-row table that current_version() reads and migrate() replaces in the same transaction
 * as the schema change, so the two move together. models_schema_sql() stands apart: it needs no
 * database and builds its text from the model descriptions.
 */
#include "orvek_core/db/migrations.h"

#include "orvek_core/models/models.h"

namespace orvek_core::db {

namespace {

// The tables as first released. Later changes are new migrations; this text never changes.
constexpr std::string_view kInitialSchema = R"sql(
CREATE TABLE "resource_pool" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "label" TEXT NOT NULL DEFAULT '',
  "description" TEXT,
  "is_template" BOOLEAN NOT NULL DEFAULT 0,
  "template_pool_id" VARCHAR(36) REFERENCES resource_pool(id) ON DELETE SET NULL DEFERRABLE INITIALLY DEFERRED,
  "licenses" INTEGER,
  "allowed_cpus" INTEGER,
  "allowed_ram" INTEGER,
  "allowed_disk_space" INTEGER,
  "bridges" TEXT
);
CREATE TABLE "builtin_user" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "username" VARCHAR(64) NOT NULL UNIQUE,
  "fullname" TEXT,
  "email" TEXT,
  "description" TEXT,
  "admin" BOOLEAN NOT NULL DEFAULT 0,
  "password_hash" TEXT,
  "opt_in" BOOLEAN NOT NULL DEFAULT 0,
  "resource_pool_id" VARCHAR(36) REFERENCES resource_pool(id) ON DELETE SET NULL DEFERRABLE INITIALLY DEFERRED
);
CREATE TABLE "user_group" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "name" VARCHAR(64) NOT NULL UNIQUE,
  "description" TEXT
);
CREATE TABLE "group_member" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "group_id" VARCHAR(36) REFERENCES user_group(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  "user_id" VARCHAR(36) REFERENCES builtin_user(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED
);
CREATE TABLE "compute_host" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "hostname" TEXT NOT NULL DEFAULT '',
  "server_address" TEXT NOT NULL DEFAULT '',
  "is_connector" BOOLEAN NOT NULL DEFAULT 0,
  "is_simulator" BOOLEAN NOT NULL DEFAULT 0,
  "admission_state" VARCHAR(16) NOT NULL DEFAULT 'REGISTERED'
);
CREATE TABLE "external_connector" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "device_name" VARCHAR(64) NOT NULL UNIQUE,
  "label" TEXT,
  "tags" TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE "system_notice" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "level" TEXT NOT NULL DEFAULT '',
  "label" TEXT NOT NULL DEFAULT '',
  "content" TEXT NOT NULL DEFAULT '',
  "enabled" BOOLEAN NOT NULL DEFAULT 0,
  "acknowledged" TEXT,
  "created" REAL NOT NULL DEFAULT 0
);
CREATE TABLE "lab" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "title" TEXT NOT NULL DEFAULT '',
  "description" TEXT,
  "notes" TEXT,
  "created" REAL NOT NULL DEFAULT 0,
  "modified" REAL NOT NULL DEFAULT 0,
  "owner_id" VARCHAR(36) REFERENCES builtin_user(id) ON DELETE SET NULL DEFERRABLE INITIALLY DEFERRED
);
CREATE TABLE "lab_group_association" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "lab_id" VARCHAR(36) REFERENCES lab(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  "group_id" VARCHAR(36) REFERENCES user_group(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  "write" BOOLEAN NOT NULL DEFAULT 0
);
CREATE TABLE "node" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "lab_id" VARCHAR(36) REFERENCES lab(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  "label" TEXT NOT NULL DEFAULT '',
  "x" INTEGER NOT NULL DEFAULT 0,
  "y" INTEGER NOT NULL DEFAULT 0,
  "node_definition" TEXT NOT NULL DEFAULT '',
  "image_definition" TEXT,
  "str_tags" TEXT NOT NULL DEFAULT '',
  "configuration" TEXT,
  "parameters" TEXT NOT NULL DEFAULT '{}',
  "pinned_compute_id" TEXT,
  "libvirt_uuid" TEXT,
  "cpus" INTEGER,
  "cpu_limit" INTEGER,
  "ram" INTEGER,
  "boot_disk_size" INTEGER,
  "data_volume" INTEGER,
  "hide_links" BOOLEAN NOT NULL DEFAULT 0
);
CREATE TABLE "node_configuration" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "node_id" VARCHAR(36) REFERENCES node(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  "name" TEXT NOT NULL DEFAULT '',
  "content" TEXT,
  "altered" BOOLEAN NOT NULL DEFAULT 0
);
CREATE TABLE "interface" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "lab_id" VARCHAR(36) REFERENCES lab(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  "node_id" VARCHAR(36) REFERENCES node(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  "label" TEXT NOT NULL DEFAULT '',
  "slot" INTEGER,
  "type" VARCHAR(16) NOT NULL DEFAULT 'physical',
  "mac_address" TEXT
);
CREATE TABLE "link" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "lab_id" VARCHAR(36) REFERENCES lab(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  "interface_a_id" VARCHAR(36) REFERENCES interface(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  "interface_b_id" VARCHAR(36) REFERENCES interface(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  "label" TEXT,
  "link_capture_key" TEXT,
  "conditioning" TEXT
);
CREATE TABLE "annotation" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "lab_id" VARCHAR(36) REFERENCES lab(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  "type" TEXT NOT NULL DEFAULT '',
  "x1" REAL NOT NULL DEFAULT 0,
  "y1" REAL NOT NULL DEFAULT 0,
  "x2" REAL,
  "y2" REAL,
  "rotation" REAL,
  "z_index" INTEGER NOT NULL DEFAULT 0,
  "thickness" INTEGER,
  "border_radius" INTEGER,
  "color" TEXT,
  "border_color" TEXT,
  "border_style" TEXT,
  "text_content" TEXT,
  "text_font" TEXT,
  "text_size" INTEGER,
  "text_unit" TEXT,
  "text_bold" BOOLEAN NOT NULL DEFAULT 0,
  "text_italic" BOOLEAN NOT NULL DEFAULT 0,
  "line_start" TEXT,
  "line_end" TEXT
);
CREATE TABLE "smart_annotation" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "lab_id" VARCHAR(36) REFERENCES lab(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  "tag" TEXT NOT NULL DEFAULT '',
  "label" TEXT,
  "is_on" BOOLEAN NOT NULL DEFAULT 1,
  "padding" INTEGER,
  "group_distance" INTEGER,
  "thickness" INTEGER,
  "tag_offset_x" REAL,
  "tag_offset_y" REAL,
  "tag_size" INTEGER,
  "z_index" INTEGER NOT NULL DEFAULT 0,
  "fill_color" TEXT,
  "border_color" TEXT,
  "border_style" TEXT
);
CREATE TABLE "external_connector_mapping" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "lab_id" VARCHAR(36) REFERENCES lab(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  "key" TEXT NOT NULL DEFAULT '',
  "connector_id" VARCHAR(36) REFERENCES external_connector(id) ON DELETE SET NULL DEFERRABLE INITIALLY DEFERRED
);
CREATE TABLE "node_deployment" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "node_id" VARCHAR(36) REFERENCES node(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  "compute_id" VARCHAR(36) REFERENCES compute_host(id) ON DELETE SET NULL DEFERRABLE INITIALLY DEFERRED,
  "resource_pool_id" VARCHAR(36) REFERENCES resource_pool(id) ON DELETE SET NULL DEFERRABLE INITIALLY DEFERRED,
  "is_simulated" BOOLEAN NOT NULL DEFAULT 0,
  "cpus" INTEGER,
  "cpu_limit" INTEGER,
  "ram" INTEGER,
  "boot_disk_size" INTEGER,
  "jev_app_id" INTEGER,
  "vnc_key" TEXT
);
CREATE TABLE "serial_device" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "node_deployment_id" VARCHAR(36) REFERENCES node_deployment(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  "device_number" INTEGER NOT NULL DEFAULT 0,
  "console_key" TEXT
);
CREATE TABLE "network_device" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "node_deployment_id" VARCHAR(36) REFERENCES node_deployment(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  "interface_id" VARCHAR(36) REFERENCES interface(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  "device_name" TEXT NOT NULL DEFAULT '',
  "device_number" INTEGER NOT NULL DEFAULT 0,
  "mac_address" TEXT,
  "src_udp_port" INTEGER,
  "dst_udp_port" INTEGER
);
)sql";

// Indexes for the foreign keys (cascading deletes, the per-lab and per-node lists) and for the
// lookups by capture key and by compute host.
constexpr std::string_view kIndexes = R"sql(
CREATE INDEX ix_user_resource_pool ON builtin_user(resource_pool_id);
CREATE INDEX ix_resource_pool_template ON resource_pool(template_pool_id);
CREATE INDEX ix_group_member_group ON group_member(group_id);
CREATE INDEX ix_group_member_user ON group_member(user_id);
CREATE INDEX ix_lab_owner ON lab(owner_id);
CREATE INDEX ix_lab_group_association_lab ON lab_group_association(lab_id);
CREATE INDEX ix_lab_group_association_group ON lab_group_association(group_id);
CREATE INDEX ix_node_lab ON node(lab_id);
CREATE INDEX ix_node_configuration_node ON node_configuration(node_id);
CREATE INDEX ix_interface_lab ON interface(lab_id);
CREATE INDEX ix_interface_node ON interface(node_id);
CREATE INDEX ix_link_lab ON link(lab_id);
CREATE INDEX ix_link_interface_a ON link(interface_a_id);
CREATE INDEX ix_link_interface_b ON link(interface_b_id);
CREATE INDEX ix_link_capture_key ON link(link_capture_key);
CREATE INDEX ix_annotation_lab ON annotation(lab_id);
CREATE INDEX ix_smart_annotation_lab ON smart_annotation(lab_id);
CREATE INDEX ix_connector_mapping_lab ON external_connector_mapping(lab_id);
CREATE INDEX ix_connector_mapping_connector ON external_connector_mapping(connector_id);
CREATE UNIQUE INDEX ix_node_deployment_node ON node_deployment(node_id);
CREATE INDEX ix_node_deployment_compute ON node_deployment(compute_id);
CREATE INDEX ix_node_deployment_resource_pool ON node_deployment(resource_pool_id);
CREATE INDEX ix_serial_device_deployment ON serial_device(node_deployment_id);
CREATE INDEX ix_network_device_deployment ON network_device(node_deployment_id);
CREATE INDEX ix_network_device_interface ON network_device(interface_id);
)sql";

// Login tokens (hashes only), users' SSH public keys and system settings.
constexpr std::string_view kLogins = R"sql(
CREATE TABLE "user_token" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "token_hash" VARCHAR(64) NOT NULL UNIQUE,
  "user_id" VARCHAR(36) REFERENCES builtin_user(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  "created" REAL NOT NULL DEFAULT 0,
  "expires" REAL NOT NULL DEFAULT 0
);
CREATE TABLE "user_key" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "user_id" VARCHAR(36) REFERENCES builtin_user(id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  "pubkey" TEXT NOT NULL DEFAULT ''
);
CREATE TABLE "system_setting" (
  "id" VARCHAR(36) NOT NULL PRIMARY KEY,
  "name" VARCHAR(64) NOT NULL UNIQUE,
  "value" TEXT
);
CREATE INDEX ix_user_token_user ON user_token(user_id);
CREATE INDEX ix_user_key_user ON user_key(user_id);
)sql";

// How the host runs each deployed node, for readers that must not load node definitions.
constexpr std::string_view kDeploymentDomainDriver = R"sql(
ALTER TABLE "node_deployment" ADD COLUMN "libvirt_domain_driver" TEXT;
)sql";

// The image definition each deployed node was defined with, so that the image it runs stays in
// use whatever its node definition's default becomes. Rows already stored take the image their
// node names; the others stay empty and count the image their node resolves now.
constexpr std::string_view kDeploymentImageDefinition = R"sql(
ALTER TABLE "node_deployment" ADD COLUMN "image_definition" TEXT;
UPDATE "node_deployment" SET "image_definition" =
  (SELECT "node"."image_definition" FROM "node" WHERE "node"."id" = "node_deployment"."node_id"
     AND "node"."image_definition" != '');
)sql";

}  // namespace

// The order of this list is the order of execution, and a version is only compared for equality,
// never as greater or less. A new entry therefore goes at the end: one put in the middle would be
// skipped by files already recorded past it, and renaming a version would make files recorded at
// it unknown to migrate().
const std::vector<Migration>& migrations() {
  // Built on the first call and kept until the program ends, so callers may hold the returned
  // reference. The string views in it point at literals, which live as long.
  static const std::vector<Migration> all = {
      {"2.5.5", kInitialSchema},
      {"2.6.0", kIndexes},
      {"2.7.0", kLogins},
      {"2.8.0", kDeploymentDomainDriver},
      {"2.9.0", kDeploymentImageDefinition},
  };
  return all;
}

// back() needs a list that is not empty. With the entries above the result is "2.9.0".
std::string_view head_version() { return migrations().back().version; }

// Gives the same empty string when the table is missing and when it exists without a row.
// migrate() relies on that: right after it creates the table there is no row yet, and the empty
// result means starting from the first migration.
std::string current_version(Connection& db) {
  // Preparing a SELECT on a table that does not exist is an error in SQLite, so a new file has to
  // be caught before the query.
  if (!db.table_exists("alembic_version")) return {};
  Statement st = db.prepare("SELECT version_num FROM alembic_version");
  // Only the first row is read, which is why migrate() keeps the table at one row.
  return st.step() ? st.column_text(0) : std::string();
}

// Works in two stages: make sure the version table exists, then run each later migration in turn.
// When one fails, those before it stay committed and recorded, so the next call resumes at the one
// that failed. On a file already at the newest version the loop has nothing to run.
void migrate(Connection& db) {
  // IMMEDIATE takes SQLite's write lock at once instead of at the first write, so two processes
  // starting together cannot both be inside this block.
  db.exec("BEGIN IMMEDIATE");
  try {
    // Does nothing when the table is there. Creating it up front lets every migration below delete
    // and insert its version row without asking whether it is the first.
    db.exec(
        "CREATE TABLE IF NOT EXISTS alembic_version (version_num VARCHAR(32) NOT NULL, "
        "CONSTRAINT alembic_version_pkc PRIMARY KEY (version_num))");
    db.exec("COMMIT");
  } catch (...) {
    // Ends the open transaction before the error leaves, because a later BEGIN on this connection
    // would fail inside it.
    db.exec("ROLLBACK");
    throw;
  }
  // Read outside a transaction, so it is only a starting point: the loop compares it again once it
  // holds the write lock.
  std::string version = current_version(db);
  const auto& all = migrations();
  // Index of the first migration to run. It stays 0 for a file with no recorded version, which
  // then gets the whole list.
  std::size_t next = 0;
  if (!version.empty()) {
    while (next < all.size() && all[next].version != version) ++next;
    // The search ran off the end, so the recorded version is not in the list. Stopping here leaves
    // the schema as it was, since no migration has run yet.
    if (next == all.size()) {
      throw DbError("the database is at schema version " + version + ", which this program does not know");
    }
    // The recorded migration is already applied, so work starts after it. A file at "2.7.0" is
    // found at index 2 and continues at 3 with "2.8.0"; a file at "2.9.0" gets 5, the size of the
    // list, and the loop ends at once.
    ++next;
  }
  for (; next < all.size(); ++next) {
    // One transaction for each migration. It stands before the try, so when the lock cannot be had
    // there is no transaction to roll back.
    db.exec("BEGIN IMMEDIATE");
    try {
      // Another process may have migrated meanwhile; the version decides under the write lock.
      if (current_version(db) != version) throw DbError("the database schema changed while migrating");
      // SQLite's CREATE and ALTER statements are transactional, so a script that fails halfway
      // leaves none of its tables or columns behind after the ROLLBACK below.
      db.exec(all[next].sql);
      // Deleting all rows and inserting one, rather than updating, works equally for the first
      // migration, when the table is empty, and for later ones.
      Statement del = db.prepare("DELETE FROM alembic_version");
      del.run();
      Statement ins = db.prepare("INSERT INTO alembic_version (version_num) VALUES (?1)");
      ins.bind(1, all[next].version);
      ins.run();
      // The new schema and its version become visible to other connections in the same step; a
      // crash before this point leaves the file at the previous version.
      db.exec("COMMIT");
    } catch (...) {
      // SQLite may already have ended the transaction itself after some errors, and then ROLLBACK
      // fails too. That second error is swallowed so that the caller gets the one that stopped the
      // migration.
      try {
        db.exec("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
    // The next round compares the file with this value. Left at the old version, the check would
    // fail on the second migration of the same call, taking this program's own change for another
    // process's.
    version = std::string(all[next].version);
  }
}

// Covers tables and columns only, in the order all_tables() gives them. The text holds no CREATE
// INDEX statements, so the indexes the migrations add have no counterpart here.
std::string models_schema_sql() {
  std::string out;
  for (const models::TableDesc* t : models::all_tables()) {
    out += "CREATE TABLE \"" + t->name + "\" (\n";
    for (std::size_t i = 0; i < t->columns.size(); ++i) {
      out += "  \"" + t->columns[i].name + "\" " + t->columns[i].decl;
      // SQL allows no comma after the last column. With three columns, i = 0 and 1 end in a comma
      // and i = 2 ends in a bare newline.
      out += i + 1 == t->columns.size() ? "\n" : ",\n";
    }
    out += ");\n";
  }
  return out;
}

}  // namespace orvek_core::db
