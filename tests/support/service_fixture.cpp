#include "tests/support/service_fixture.h"

#include <sqlite3.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <sstream>

namespace tests::support {

using service::api::Principal;

ServiceFixture::StartResult ServiceFixture::Start(ServiceOptions opts) {
  std::vector<std::string> args = {"-state", "{tmp}/state", "-listen", "127.0.0.1:{port0}",
                                   "-dispatcher", "", "-logtostderr"};
  if (opts.internal_socket) {
    args.push_back("-internal-socket");
    args.push_back("{tmp}/internal.sock");
  }
  for (auto& a : opts.extra_args) args.push_back(a);
  auto started = DaemonProcess::Start({.binary = opts.binary, .args = args, .ports = 1});
  StartResult out;
  if (!started) {
    out.error = started.error;
    return out;
  }
  out.fixture.reset(new ServiceFixture());
  out.fixture->process_ = std::move(started.process);
  out.fixture->tokens_[Principal::kNoToken] = "";
  out.fixture->tokens_[Principal::kLoopbackPeer] = "";
  return out;
}

std::optional<std::string> ServiceFixture::Token(Principal p) const {
  auto it = tokens_.find(p);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

pkg::net::ClientResult ServiceFixture::Call(const std::string& method, const std::string& target,
                                            const std::string& token, const std::string& body,
                                            pkg::net::HeaderList headers) const {
  pkg::net::HttpClient client({.total_timeout = std::chrono::seconds(15)});
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  return client.Do({.method = method, .url = base_url() + target, .headers = std::move(headers), .body = body,
                    .send_body = method == "POST" || method == "PUT" || method == "PATCH"});
}

std::string ServiceFixture::DatabaseDigest() const {
  sqlite3* db = nullptr;
  const std::string path = state_dir() + "/controller.db";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "unreadable";
  }
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (const auto& t : tables) {
    EVP_DigestUpdate(md, t.data(), t.size());
    std::string sql = "SELECT * FROM \"" + t + "\" ORDER BY rowid";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      sql = "SELECT * FROM \"" + t + "\"";
      sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const void* blob = sqlite3_column_blob(st, i);
        int n = sqlite3_column_bytes(st, i);
        EVP_DigestUpdate(md, blob ? blob : "", static_cast<std::size_t>(n));
        EVP_DigestUpdate(md, "\x1f", 1);
      }
    }
    sqlite3_finalize(st);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  sqlite3_close(db);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

std::vector<ServiceFixture::RowOutcome> ServiceFixture::RunRightsRows(
    const std::vector<service::api::RightsRow>& rows, const std::map<std::string, std::string>& ids,
    const std::map<std::string, std::string>& bodies) {
  std::vector<RowOutcome> out;
  std::uint64_t serial = 0;
  for (const auto& row : rows) {
    RowOutcome o{.row = row};
    auto token = Token(row.principal);
    if (!token) {
      o.detail = "principal not available yet";
      out.push_back(o);
      continue;
    }
    auto space = row.route.find(' ');
    std::string method = row.route.substr(0, space);
    std::string path = row.route.substr(space + 1);
    // Fill {name} segments.
    for (auto open = path.find('{'); open != std::string::npos; open = path.find('{')) {
      auto close = path.find('}', open);
      std::string name = path.substr(open + 1, close - open - 1);
      auto it = ids.find(name);
      std::string value = it != ids.end() ? it->second
                                          : fmt::format("00000000-0000-4000-8000-{:012x}", ++serial);
      path.replace(open, close - open + 1, value);
    }
    // Required query values, made from the route's own specs.
    std::string query;
    for (const auto& spec : service::api::routes()) {
      if (spec.key() != row.route) continue;
      for (const auto& q : spec.query) {
        if (!q.required) continue;
        std::string value;
        switch (q.type) {
          case service::api::QuerySpec::Type::kUuid: value = fmt::format("00000000-0000-4000-8000-{:012x}", ++serial); break;
          case service::api::QuerySpec::Type::kInt: value = std::to_string(std::max<std::int64_t>(q.min, 0)); break;
          case service::api::QuerySpec::Type::kBool: value = "false"; break;
          case service::api::QuerySpec::Type::kText: value = "x"; break;
        }
        query += (query.empty() ? "?" : "&") + q.name + "=" + value;
      }
    }
    path += query;
    auto body_it = bodies.find(row.route);
    const std::string before = DatabaseDigest();
    auto r = Call(method, path, *token, body_it != bodies.end() ? body_it->second : std::string());
    o.run = true;
    if (!r.ok()) {
      o.detail = r.error;
    } else {
      o.status = r.response.status;
      o.detail = r.response.body.substr(0, 200);
    }
    if (row.status >= 400) o.unchanged = DatabaseDigest() == before;
    out.push_back(o);
  }
  return out;
}

}  // namespace tests::support
