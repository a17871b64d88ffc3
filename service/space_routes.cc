// Spaces of an account and their storage settings: list, settings, the
// account's storage configuration, create, invite, accept, leave, delete.
#include "accounts.h"
#include "common/utf8.h"
#include "crypto.h"
#include "router.h"
#include "spaces.h"
#include "throttle.h"

namespace tovara::service {

namespace {

constexpr std::size_t kMaxSpaceNameChars = 200;
constexpr std::size_t kMaxFolders = 1000;
constexpr std::size_t kMaxFolderBytes = 255;
constexpr std::size_t kMaxDriveIdBytes = 256;
constexpr std::size_t kCryptSecretBytes = 32;
// What one account may make: spaces it owns; invitations waiting, in all
// and to one space (with its members); sign-up codes not yet used.
constexpr std::int64_t kMaxOwnedSpaces = 100;
constexpr std::int64_t kMaxPendingInvites = 500;
constexpr std::int64_t kMaxPeoplePerSpace = 200;
constexpr std::int64_t kMaxLiveSignupCodes = 500;

// Whether the invitation `i` reaches the account ?2 of its address: one
// made to the address while it had no account (it came with a sign-up code)
// reaches only an account that registered with a code of the same inviter's,
// not one that someone registered first with a code of her own.
constexpr const char* kInviteReachesAccount =
    "(i.needs_code = 0 OR EXISTS (SELECT 1 FROM invite_codes c WHERE c.used_by = ?2 AND c.created_by = "
    "i.invited_by))";

constexpr const char* kKindPersonal = "pessoal";
constexpr const char* kKindShared = "compartilhado";

bool valid_folder_name(const std::string& f) {
  if (f.empty() || f == "." || f == ".." || f.size() > kMaxFolderBytes || !common::is_valid_utf8(f) ||
      has_control_chars(f)) {
    return false;
  }
  return f.find('/') == std::string::npos && f.find('\\') == std::string::npos;
}

Reply spaces_list(Context& ctx, const httplib::Request& req) {
  Conn conn = ctx.db.acquire();
  Caller me = require_device(ctx, conn, req);
  // One query: each space of the account with its owner, once per member
  // (or once with no member), in the order the list shows them.
  auto st = conn.prepare(
      "SELECT s.id, s.name, s.kind, s.r2_prefix, s.backend_kind, s.encrypted, s.folders, o.email, ma.email "
      "FROM spaces s JOIN accounts o ON o.id = s.owner_id "
      "LEFT JOIN members m ON m.space_id = s.id LEFT JOIN accounts ma ON ma.id = m.account_id "
      "WHERE s.owner_id = ?1 OR s.id IN (SELECT space_id FROM members WHERE account_id = ?1) "
      "ORDER BY s.created_at, s.rowid, m.joined_at, ma.email");
  st.bind(me.account_id);
  Json spaces = Json::array();
  std::string current;
  while (st.step()) {
    std::string id = st.text(0);
    if (spaces.empty() || id != current) {
      current = id;
      Json folders = Json::parse(st.text(6), nullptr, false);
      if (!folders.is_array()) folders = Json::array();
      std::string owner = st.text(7);
      spaces.push_back(Json{{"id", std::move(id)},
                            {"name", st.text(1)},
                            {"kind", st.text(2)},
                            {"r2_prefix", st.text(3)},
                            {"backend_kind", st.text(4)},
                            {"encrypted", st.integer(5) != 0},
                            {"folders", std::move(folders)},
                            {"owner", owner},
                            {"members", Json::array({{{"person", owner}, {"status", "dono"}}})}});
    }
    if (!st.is_null(8)) spaces.back()["members"].push_back({{"person", st.text(8)}, {"status", "membro"}});
  }
  return {200, Json{{"spaces", spaces}}};
}

Reply spaces_config(Context& ctx, const httplib::Request& req) {
  Conn conn = ctx.db.acquire();
  Caller me = require_device(ctx, conn, req);
  std::string id = req.get_param_value("id");
  if (id.empty() || space_access(conn, me.account_id, id) == Access::none) throw Refusal{404, kErrSpaceNotFound};
  auto st = conn.prepare(
      "SELECT r2_prefix, crypt_key, crypt_salt, backend_kind, encrypted, folders, gdrive_folder_id "
      "FROM spaces WHERE id = ?1");
  st.bind(id);
  if (!st.step()) throw Refusal{404, kErrSpaceNotFound};
  Json folders = Json::parse(st.text(5), nullptr, false);
  if (!folders.is_array()) folders = Json::array();
  Json salt = st.is_null(2) ? Json(nullptr) : Json(st.text(2));
  Json drive = st.is_null(6) ? Json(nullptr) : Json(st.text(6));
  return {200, Json{{"r2_prefix", st.text(0)},
                    {"crypt_key", st.text(1)},
                    {"crypt_salt", salt},
                    {"backend_kind", st.text(3)},
                    {"encrypted", st.integer(4) != 0},
                    {"folders", folders},
                    {"gdrive_folder_id", drive}}};
}

// The rclone section body ("[r2]" is added by the device) with the
// account's R2 credentials, or null when the service has none. The
// credentials reach the bucket that every R2 space lies in: an account
// gets them only while it owns or belongs to an R2 space, the only time
// its devices write an R2 remote.
Reply account_config(Context& ctx, const httplib::Request& req) {
  Conn conn = ctx.db.acquire();
  Caller me = require_device(ctx, conn, req);
  const R2Settings& r2 = ctx.settings.r2;
  if (!r2.configured()) return {200, Json{{"config", nullptr}}};
  auto st = conn.prepare(
      "SELECT 1 FROM spaces WHERE backend_kind = 'r2' AND (owner_id = ?1 OR id IN "
      "(SELECT space_id FROM members WHERE account_id = ?1)) LIMIT 1");
  st.bind(me.account_id);
  if (!st.step()) return {200, Json{{"config", nullptr}}};
  std::string endpoint = r2.endpoint.empty() ? "https://" + r2.account_id + ".r2.cloudflarestorage.com" : r2.endpoint;
  std::string conf = "type = s3\nprovider = Cloudflare\naccess_key_id = " + r2.access_key_id +
                     "\nsecret_access_key = " + r2.secret_access_key + "\nendpoint = " + endpoint +
                     "\nacl = private\nno_check_bucket = true\n";
  return {200, Json{{"config", {{"r2_conf", conf}}}}};
}

Reply spaces_create(Context& ctx, const httplib::Request& req) {
  Conn conn = ctx.db.acquire();
  Caller me = require_device(ctx, conn, req);
  Json body = body_object(req);
  std::string name = trim(string_field(body, "name"));
  std::string kind = string_field(body, "kind");
  std::string backend = string_field_or(body, "backend_kind", "r2");
  bool encrypted = bool_field_or(body, "encrypted", false);
  std::string drive_id = trim(string_field_or(body, "gdrive_folder_id", ""));
  Json folders = Json::array();
  if (auto it = body.find("folders"); it != body.end()) {
    if (!it->is_array() || it->size() > kMaxFolders) throw Refusal{400, "campo inválido: folders"};
    for (const auto& f : *it) {
      if (!f.is_string() || !valid_folder_name(f.get<std::string>())) {
        throw Refusal{400, "nome de pasta inválido em folders"};
      }
      folders.push_back(f);
    }
  }
  if (name.empty() || utf8_length(name) > kMaxSpaceNameChars || has_control_chars(name)) {
    throw Refusal{400, "nome do espaço inválido"};
  }
  if (kind != kKindPersonal && kind != kKindShared) throw Refusal{400, "tipo de espaço inválido"};
  if (backend != "r2" && backend != "nas" && backend != "gdrive") throw Refusal{400, "backend inválido"};
  if (drive_id.size() > kMaxDriveIdBytes || has_control_chars(drive_id)) {
    throw Refusal{400, "ID da pasta do Drive inválido"};
  }
  // Spaces on R2 are always stored encrypted.
  if (backend == "r2") encrypted = true;

  std::string id = random_hex(12);
  std::string key = encrypted ? random_token(kCryptSecretBytes) : "";
  std::optional<std::string> salt;
  if (encrypted) salt = random_token(kCryptSecretBytes);
  std::optional<std::string> drive;
  if (!drive_id.empty()) drive = drive_id;

  Tx tx(conn);
  {
    auto st = conn.prepare("SELECT count(*) FROM spaces WHERE owner_id = ?1");
    st.bind(me.account_id);
    if (st.step() && st.integer(0) >= kMaxOwnedSpaces) {
      throw Refusal{403, "espaços demais nesta conta (no máximo " + std::to_string(kMaxOwnedSpaces) +
                             "); apague um antes de criar outro"};
    }
  }
  conn.prepare(
          "INSERT INTO spaces (id, name, kind, backend_kind, encrypted, folders, gdrive_folder_id, r2_prefix, "
          "crypt_key, crypt_salt, owner_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")
      .bind(id, name, kind, backend, encrypted, folders.dump(), drive, id, key, salt, me.account_id, ctx.now())
      .run();
  tx.commit();
  auto meta = space_meta(conn, id);
  return ok_reply({{"space", meta ? *meta : Json(nullptr)}});
}

std::int64_t count_of(Conn& conn, const char* sql, const auto&... args) {
  auto st = conn.prepare(sql);
  st.bind(args...);
  return st.step() ? st.integer(0) : 0;
}

// Refuses an invitation (not a repeated one) beyond the caps.
void require_invite_room(Conn& conn, std::int64_t account_id, const std::string& space_id, const std::string& email,
                         bool has_account, std::int64_t now) {
  bool repeated =
      count_of(conn, "SELECT count(*) FROM space_invites WHERE space_id = ?1 AND email = ?2", space_id, email) > 0;
  if (!repeated) {
    if (count_of(conn, "SELECT count(*) FROM space_invites WHERE invited_by = ?1", account_id) >= kMaxPendingInvites) {
      throw Refusal{403, "convites pendentes demais desta conta (no máximo " + std::to_string(kMaxPendingInvites) +
                             "); espere que sejam aceitos"};
    }
    if (count_of(conn, "SELECT count(*) FROM space_invites WHERE space_id = ?1", space_id) +
            count_of(conn, "SELECT count(*) FROM members WHERE space_id = ?1", space_id) >=
        kMaxPeoplePerSpace) {
      throw Refusal{403, "pessoas demais neste espaço (no máximo " + std::to_string(kMaxPeoplePerSpace) +
                             " entre participantes e convidados)"};
    }
  }
  if (!has_account && count_of(conn,
                               "SELECT count(*) FROM invite_codes WHERE created_by = ?1 AND used_at IS NULL AND "
                               "expires_at > ?2",
                               account_id, now) >= kMaxLiveSignupCodes) {
    throw Refusal{403, "códigos de cadastro demais desta conta (no máximo " + std::to_string(kMaxLiveSignupCodes) +
                           " sem uso); espere que sejam usados ou expirem"};
  }
}

Reply spaces_invite(Context& ctx, const httplib::Request& req) {
  Conn conn = ctx.db.acquire();
  Caller me = require_device(ctx, conn, req);
  Json body = body_object(req);
  std::string space_id = string_field(body, "space_id");
  std::string email = normalize_email(string_field(body, "email"));
  std::int64_t now = ctx.now();
  // The reply tells whether the address has an account: a look-up of it,
  // counted for the address (as invitations, a day's office at a time).
  if (!ctx.sources.begin_lookup(client_address(ctx, req), email, now, SourceThrottle::Kind::invite)) {
    throw Refusal{429, "convites demais deste endereço hoje; tente de novo mais tarde"};
  }
  Access access = space_access(conn, me.account_id, space_id);
  if (access == Access::none) throw Refusal{404, kErrSpaceNotFound};
  if (access != Access::owner) throw Refusal{403, "só o dono pode convidar"};
  {
    auto st = conn.prepare("SELECT kind FROM spaces WHERE id = ?1");
    st.bind(space_id);
    if (!st.step() || st.text(0) != kKindShared) throw Refusal{400, "só espaços compartilhados aceitam convites"};
  }
  if (email == me.email) throw Refusal{400, "você já é o dono deste espaço"};

  Tx tx(conn);
  auto invitee = find_account(ctx, conn, email);
  // An address is its account's: the invitation goes to that account. Only
  // an address without one gets a sign-up code, which registers it while no
  // account holds it.
  bool has_account = invitee && invitee->confirmed;
  if (invitee && space_access(conn, invitee->id, space_id) != Access::none) {
    throw Refusal{409, "essa pessoa já participa do espaço"};
  }
  require_invite_room(conn, me.account_id, space_id, email, has_account, now);
  conn.prepare(
          "INSERT INTO space_invites (space_id, email, invited_by, created_at, needs_code) VALUES (?1, ?2, ?3, ?4, ?5) "
          "ON CONFLICT (space_id, email) DO UPDATE SET invited_by = excluded.invited_by, created_at = "
          "excluded.created_at, needs_code = excluded.needs_code")
      .bind(space_id, email, me.account_id, now, !has_account)
      .run();
  Json code = nullptr;
  if (!has_account) {
    // A sign-up code for someone without an account yet (the invitation by
    // e-mail admits that address as well).
    std::string raw = random_code(10);
    conn.prepare("INSERT INTO invite_codes (code_hash, created_by, email, expires_at) VALUES (?1, ?2, ?3, ?4)")
        .bind(signup_code_digest(ctx, raw), me.account_id, email, now + ctx.settings.invite_code_days * 86400)
        .run();
    code = raw;
  }
  tx.commit();
  return ok_reply({{"has_account", has_account}, {"account_invite_code", code}, {"mail_sent", false}});
}

Reply spaces_invites(Context& ctx, const httplib::Request& req) {
  Conn conn = ctx.db.acquire();
  Caller me = require_device(ctx, conn, req);
  Json invites = Json::array();
  // Invitations are addressed to an e-mail: its account sees them (one made
  // before the address had an account, only if a code of its inviter's
  // registered it).
  auto st =
      conn.prepare(std::string("SELECT s.id, s.name, s.kind, a.email FROM space_invites i JOIN spaces s ON s.id = "
                               "i.space_id LEFT JOIN accounts a ON a.id = i.invited_by WHERE i.email = ?1 AND ") +
                   kInviteReachesAccount + " ORDER BY i.created_at, s.rowid");
  st.bind(me.email, me.account_id);
  while (st.step()) {
    invites.push_back({{"id", st.text(0)},
                       {"name", st.text(1)},
                       {"kind", st.text(2)},
                       {"invited_by", st.is_null(3) ? Json(nullptr) : Json(st.text(3))}});
  }
  return {200, Json{{"invites", invites}}};
}

Reply spaces_accept(Context& ctx, const httplib::Request& req) {
  Conn conn = ctx.db.acquire();
  Caller me = require_device(ctx, conn, req);
  Json body = body_object(req);
  std::string space_id = string_field(body, "space_id");
  Tx tx(conn);
  conn.prepare(std::string("DELETE FROM space_invites AS i WHERE space_id = ?3 AND email = ?1 AND ") +
               kInviteReachesAccount)
      .bind(me.email, me.account_id, space_id)
      .run();
  if (conn.changes() == 0) throw Refusal{404, "convite não encontrado"};
  conn.prepare("INSERT OR IGNORE INTO members (space_id, account_id, joined_at) VALUES (?1, ?2, ?3)")
      .bind(space_id, me.account_id, ctx.now())
      .run();
  tx.commit();
  return ok_reply();
}

// The space named by the body's "space_id" and the caller's access to it;
// another account's space does not exist for the caller.
std::pair<std::string, Access> named_space(Conn& conn, const Caller& me, const httplib::Request& req) {
  Json body = body_object(req);
  std::string space_id = string_field(body, "space_id");
  Access access = space_access(conn, me.account_id, space_id);
  if (access == Access::none) throw Refusal{404, kErrSpaceNotFound};
  return {std::move(space_id), access};
}

Reply spaces_leave(Context& ctx, const httplib::Request& req) {
  Conn conn = ctx.db.acquire();
  Caller me = require_device(ctx, conn, req);
  auto [space_id, access] = named_space(conn, me, req);
  if (access == Access::owner) throw Refusal{400, "o dono não sai do espaço; apague-o"};
  Tx tx(conn);
  conn.prepare("DELETE FROM members WHERE space_id = ?1 AND account_id = ?2").bind(space_id, me.account_id).run();
  // The edit locks of the account's devices in that space go with it.
  conn.prepare("DELETE FROM locks WHERE space_id = ?1 AND device_id IN (SELECT id FROM devices WHERE account_id = ?2)")
      .bind(space_id, me.account_id)
      .run();
  tx.commit();
  return ok_reply();
}

Reply spaces_delete(Context& ctx, const httplib::Request& req) {
  Conn conn = ctx.db.acquire();
  Caller me = require_device(ctx, conn, req);
  auto [space_id, access] = named_space(conn, me, req);
  if (access != Access::owner) throw Refusal{403, "só o dono pode apagar o espaço"};
  // Members, invitations and locks go with the space (ON DELETE CASCADE).
  conn.prepare("DELETE FROM spaces WHERE id = ?1 AND owner_id = ?2").bind(space_id, me.account_id).run();
  // The space's key must not stay behind in the write-ahead log.
  checkpoint_deleted_secrets(conn);
  return ok_reply();
}

}  // namespace

void add_space_routes(Router& r) {
  r.get("/spaces", spaces_list);
  r.get("/spaces/config", spaces_config);
  r.get("/config", account_config);
  r.post("/spaces/create", spaces_create);
  r.post("/spaces/invite", spaces_invite);
  r.get("/spaces/invites", spaces_invites);
  r.post("/spaces/accept", spaces_accept);
  r.post("/spaces/leave", spaces_leave);
  r.post("/spaces/delete", spaces_delete);
}

}  // namespace tovara::service
