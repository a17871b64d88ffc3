// Devices of an account: pairing with a sign-in token, the list, revocation.
#include "crypto.h"
#include "router.h"

namespace tovara::service {

namespace {

constexpr std::size_t kMaxDeviceNameChars = 100;
// Devices of one account.
constexpr std::int64_t kMaxDevices = 100;

Reply devices_pair(Context& ctx, const httplib::Request& req) {
  std::string signin = bearer_token(req);
  if (signin.empty()) throw Refusal{401, "token de login ausente"};
  Json body = body_object(req);
  std::string device_id = random_hex(12);
  std::string device_token = "tvd_" + random_token(32);
  std::int64_t now = ctx.now();

  Conn conn = ctx.db.acquire();
  // The transaction spans the token check, the device count, the token's deletion and the insert.
  // Any Refusal thrown before commit() rolls it all back, so a sign-in token stays usable after a
  // refused name or a full account. Tx holds the writers' mutex, so another pairing in this
  // process cannot slip in between the count and the insert.
  Tx tx(conn);
  std::int64_t account_id = 0;
  {
    // Only the token's SHA-256 hash is looked up. Expiry is strict: a token with expires_at 1000
    // is already refused at now 1000.
    auto st = conn.prepare("SELECT account_id FROM signin_tokens WHERE token_hash = ?1 AND expires_at > ?2");
    st.bind(sha256_hex(signin), now);
    if (!st.step()) throw Refusal{401, "token de login inválido ou expirado"};
    account_id = st.integer(0);
  }
  // The token is judged first; a refused name leaves it usable.
  std::string name = trim(string_field(body, "name"));
  if (name.empty()) throw Refusal{400, "nome do dispositivo vazio"};
  // The length is counted in UTF-8 characters, not bytes. A name of 100 'é' takes 200 bytes and is
  // still accepted.
  if (utf8_length(name) > kMaxDeviceNameChars || has_control_chars(name)) {
    throw Refusal{400, "nome do dispositivo inválido"};
  }
  {
    auto st = conn.prepare("SELECT count(*) FROM devices WHERE account_id = ?1");
    st.bind(account_id);
    // With 99 devices the pairing goes through and the account reaches 100. At 100 it is refused
    // with 403.
    if (st.step() && st.integer(0) >= kMaxDevices) {
      throw Refusal{403, "dispositivos demais nesta conta (no máximo " + std::to_string(kMaxDevices) +
                             "); remova um antes de parear outro"};
    }
  }
  // A sign-in token pairs one device only.
  conn.prepare("DELETE FROM signin_tokens WHERE token_hash = ?1").bind(sha256_hex(signin)).run();
  // The device token is stored only as its hash. The plain token exists only in this request's
  // reply.
  conn.prepare("INSERT INTO devices (id, account_id, name, token_hash, created_at) VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind(device_id, account_id, name, sha256_hex(device_token), now)
      .run();
  std::string email;
  {
    // If no account row is found, email stays empty and the reply carries an empty person.
    auto st = conn.prepare("SELECT email FROM accounts WHERE id = ?1");
    st.bind(account_id);
    if (st.step()) email = st.text(0);
  }
  tx.commit();
  return ok_reply({{"device_token", device_token}, {"device_id", device_id}, {"person", email}});
}

// Lists every device of the caller's account, plus which of them is making the call.
Reply devices_list(Context& ctx, const httplib::Request& req) {
  Conn conn = ctx.db.acquire();
  Caller me = require_device(ctx, conn, req);
  Json devices = Json::array();
  // Devices created in the same tick fall back to rowid, so the list keeps the order in which they
  // were paired.
  auto st = conn.prepare("SELECT id, name FROM devices WHERE account_id = ?1 ORDER BY created_at, rowid");
  st.bind(me.account_id);
  while (st.step()) devices.push_back({{"device_id", st.text(0)}, {"name", st.text(1)}});
  return {200, Json{{"person", me.email}, {"this_device", me.device_id}, {"devices", devices}}};
}

// Revokes with a single DELETE and no explicit transaction.
Reply devices_revoke(Context& ctx, const httplib::Request& req) {
  Conn conn = ctx.db.acquire();
  Caller me = require_device(ctx, conn, req);
  Json body = body_object(req);
  std::string id = string_field(body, "device_id");
  // Its token stops working at once; its edit locks go with it.
  conn.prepare("DELETE FROM devices WHERE id = ?1 AND account_id = ?2").bind(id, me.account_id).run();
  // Because the DELETE also matches on account_id, another account's device removes nothing and
  // gets the same 404 as an unknown id. The caller cannot tell the two apart.
  if (conn.changes() == 0) throw Refusal{404, "dispositivo não encontrado"};
  // A device may revoke itself; was_self tells the client that its own token is gone.
  return ok_reply({{"was_self", id == me.device_id}});
}

}  // namespace

void add_device_routes(Router& r) {
  r.post("/devices/pair", devices_pair);
  r.get("/devices", devices_list);
  r.post("/devices/revoke", devices_revoke);
}

}  // namespace tovara::service
