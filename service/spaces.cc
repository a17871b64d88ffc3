/*
 * Reads spaces from the database: which access an account has, the record the service lists with
 * the owner before members, and a truncating write-ahead-log checkpoint.
 */
#include "spaces.h"

namespace tovara::service {

Access space_access(Conn& conn, std::int64_t account_id, const std::string& space_id) {
  auto st = conn.prepare(
      "SELECT s.owner_id = ?2, EXISTS (SELECT 1 FROM members m WHERE m.space_id = s.id AND m.account_id = ?2) "
      "FROM spaces s WHERE s.id = ?1");
  st.bind(space_id, account_id);
  if (!st.step()) return Access::none;
  // Ownership is tested before membership, so an owner also found in members counts as owner; a
  // missing space returns no row and yields none.
  if (st.integer(0)) return Access::owner;
  if (st.integer(1)) return Access::member;
  return Access::none;
}

std::optional<Json> space_meta(Conn& conn, const std::string& space_id) {
  auto st = conn.prepare(
      "SELECT s.id, s.name, s.kind, s.r2_prefix, s.backend_kind, s.encrypted, s.folders, a.email "
      "FROM spaces s JOIN accounts a ON a.id = s.owner_id WHERE s.id = ?1");
  st.bind(space_id);
  if (!st.step()) return std::nullopt;
  // Parsing without exceptions turns bad JSON into a discarded value, which the array check
  // replaces with an empty list.
  Json folders = Json::parse(st.text(6), nullptr, false);
  if (!folders.is_array()) folders = Json::array();
  std::string owner = st.text(7);
  Json members = Json::array();
  members.push_back({{"person", owner}, {"status", "dono"}});
  // Members who joined at the same time are ordered by email.
  auto ms = conn.prepare(
      "SELECT a.email FROM members m JOIN accounts a ON a.id = m.account_id WHERE m.space_id = ?1 "
      "ORDER BY m.joined_at, a.email");
  ms.bind(space_id);
  while (ms.step()) members.push_back({{"person", ms.text(0)}, {"status", "membro"}});
  return Json{{"id", st.text(0)},           {"name", st.text(1)},
              {"kind", st.text(2)},         {"r2_prefix", st.text(3)},
              {"backend_kind", st.text(4)}, {"encrypted", st.integer(5) != 0},
              {"folders", folders},         {"owner", owner},
              {"members", members}};
}

void checkpoint_deleted_secrets(Conn& conn) {
  // TRUNCATE mode also shrinks the log file to zero bytes when it succeeds.
  sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

}  // namespace tovara::service
