// Edit locks: a device claims the top-level entry of a space that it is
// editing ("space_id::entry"), renews it by claiming again before it
// expires, and releases it; the status lists the locks held in the spaces
// that the caller may see.
#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "crypto.h"
#include "router.h"
#include "spaces.h"

namespace tovara::service {

namespace {

// A space id, "::" and one name (at most 255 characters of any script, so
// up to 765 bytes of UTF-8) fit with room to spare.
constexpr std::size_t kMaxProductBytes = 1024;
// Live locks at once: of one account (all its devices), and in one space
// (all its members). Far above what editing reaches (the entries touched in
// the last half minute), and they keep the status list of a member bounded
// (about a megabyte for a full space).
constexpr std::int64_t kMaxLocksPerAccount = 1000;
constexpr std::int64_t kMaxLocksPerSpace = 2000;
// One person's share of a space's locks, and what the other people may hold
// together: so no one or two people fill a space, and its owner always has
// her share of it left, however many others claim.
constexpr std::int64_t kMaxLocksPerPersonInSpace = kMaxLocksPerSpace / 4;
constexpr std::int64_t kMaxLocksOfOthersInSpace = kMaxLocksPerSpace - kMaxLocksPerPersonInSpace;
constexpr std::string_view kKeySeparator = "::";
// A status list this long gives back the page cache its read filled.
constexpr std::size_t kShrinkAfterBytes = 256 * 1024;

struct LockKey {
  std::string product;
  std::string space_id;
};

// Reads and checks "product".
LockKey lock_key(const httplib::Request& req) {
  Json body = body_object(req);
  auto it = body.find("product");
  if (it == body.end() || !it->is_string()) {
    throw Refusal{400, "campo ausente ou inválido: product", {{"reason", "chave de lock inválida"}}};
  }
  std::string product = it->get<std::string>();
  auto sep = product.find(kKeySeparator);
  // NUL, CR and LF would cut or split the key wherever it is written out
  // (the status list, the log, a line of the program's own files).
  if (product.size() > kMaxProductBytes || sep == std::string::npos || sep == 0 ||
      sep + kKeySeparator.size() >= product.size() ||
      product.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    throw Refusal{400, "chave de lock inválida", {{"reason", "chave de lock inválida"}}};
  }
  return {product, product.substr(0, sep)};
}

// Refuses keys outside the caller's spaces.
void require_space(Conn& conn, const Caller& me, const LockKey& key) {
  if (space_access(conn, me.account_id, key.space_id) == Access::none) {
    throw Refusal{404, kErrSpaceNotFound, {{"reason", kErrSpaceNotFound}}};
  }
}

// How the lock list and a refused claim name a holder.
std::string holder_text(const std::string& device_name, const std::string& email) {
  return device_name + " (" + email + ")";
}

// Refuses a new lock (not a renewal) beyond the caps; expired locks are gone already.
void require_room(Conn& conn, const Caller& me, const LockKey& key) {
  {
    auto st = conn.prepare("SELECT device_id FROM locks WHERE product = ?1");
    st.bind(key.product);
    if (st.step() && st.text(0) == me.device_id) return;
  }
  auto count = [&](const char* sql, const auto& arg) {
    auto st = conn.prepare(sql);
    st.bind(arg);
    return st.step() ? st.integer(0) : 0;
  };
  if (count("SELECT count(*) FROM devices d JOIN locks l ON l.device_id = d.id WHERE d.account_id = ?1",
            me.account_id) >= kMaxLocksPerAccount) {
    std::string text = "locks demais desta conta (no máximo " + std::to_string(kMaxLocksPerAccount) +
                       " ao mesmo tempo); solte alguns antes de pedir outro";
    throw Refusal{403, text, {{"reason", text}}};
  }
  // The space's locks: in all, the caller's, and its owner's.
  auto st = conn.prepare(
      "SELECT count(*), coalesce(sum(d.account_id = ?2), 0), coalesce(sum(d.account_id = s.owner_id), 0), "
      "(SELECT owner_id FROM spaces WHERE id = ?1) FROM locks l JOIN devices d ON d.id = l.device_id "
      "JOIN spaces s ON s.id = l.space_id WHERE l.space_id = ?1");
  st.bind(key.space_id, me.account_id);
  std::int64_t all = 0, mine = 0, owners = 0, owner_id = 0;
  if (st.step()) {
    all = st.integer(0);
    mine = st.integer(1);
    owners = st.integer(2);
    owner_id = st.integer(3);
  }
  if (mine >= kMaxLocksPerPersonInSpace) {
    std::string text = "locks demais seus neste espaço (no máximo " + std::to_string(kMaxLocksPerPersonInSpace) +
                       " de uma pessoa ao mesmo tempo); solte alguns antes de pedir outro";
    throw Refusal{403, text, {{"reason", text}}};
  }
  bool owner = owner_id == me.account_id;
  if (all >= kMaxLocksPerSpace || (!owner && all - owners >= kMaxLocksOfOthersInSpace)) {
    std::string text = "locks demais neste espaço (no máximo " + std::to_string(kMaxLocksPerSpace) +
                       " ao mesmo tempo, " + std::to_string(kMaxLocksPerPersonInSpace) +
                       " deles guardados para o dono); tente de novo quando outros forem soltos";
    throw Refusal{403, text, {{"reason", text}}};
  }
}

// The holder of a live lock on the key when it is another device than the
// caller; nothing when the key is free, expired or the caller's own.
std::optional<std::string> foreign_holder(Conn& conn, const LockKey& key, const Caller& me, std::int64_t now) {
  auto st = conn.prepare(
      "SELECT l.device_id, d.name, a.email FROM locks l JOIN devices d ON d.id = l.device_id "
      "JOIN accounts a ON a.id = d.account_id WHERE l.product = ?1 AND l.expires_at > ?2");
  st.bind(key.product, now);
  if (!st.step() || st.text(0) == me.device_id) return std::nullopt;
  return holder_text(st.text(1), st.text(2));
}

Reply claim(Context& ctx, const httplib::Request& req) {
  Conn conn = ctx.db.acquire();
  Caller me = require_device(ctx, conn, req);
  LockKey key = lock_key(req);
  std::int64_t now = ctx.now();
  // The space is looked at inside the write, which reads the database
  // afresh anyway; a caller that is no device never gets this far.
  Tx tx(conn);
  require_space(conn, me, key);
  conn.prepare("DELETE FROM locks WHERE expires_at <= ?1").bind(now).run();
  if (auto holder = foreign_holder(conn, key, me, now)) {
    throw Refusal{
        409, "em edição em outro dispositivo", {{"held_by", *holder}, {"reason", "em edição em outro dispositivo"}}};
  }
  require_room(conn, me, key);
  conn.prepare(
          "INSERT INTO locks (product, space_id, device_id, expires_at) VALUES (?1, ?2, ?3, ?4) "
          "ON CONFLICT (product) DO UPDATE SET space_id = excluded.space_id, device_id = excluded.device_id, "
          "expires_at = excluded.expires_at")
      .bind(key.product, key.space_id, me.device_id, now + ctx.settings.lock_ttl_seconds)
      .run();
  tx.commit();
  return ok_reply();
}

Reply release(Context& ctx, const httplib::Request& req) {
  Conn conn = ctx.db.acquire();
  Caller me = require_device(ctx, conn, req);
  LockKey key = lock_key(req);
  std::int64_t now = ctx.now();
  // The space is looked at inside the write, which reads the database
  // afresh anyway; a caller that is no device never gets this far.
  Tx tx(conn);
  require_space(conn, me, key);
  if (auto holder = foreign_holder(conn, key, me, now)) {
    throw Refusal{409, "lock de outro dispositivo", {{"held_by", *holder}, {"reason", "lock de outro dispositivo"}}};
  }
  // Releasing a lock that nobody holds (or that expired) succeeds.
  conn.prepare("DELETE FROM locks WHERE product = ?1 AND (device_id = ?2 OR expires_at <= ?3)")
      .bind(key.product, me.device_id, now)
      .run();
  tx.commit();
  return ok_reply();
}

Reply status(Context& ctx, const httplib::Request& req) {
  std::string token = bearer_token(req);
  if (token.empty()) throw Refusal{401, kErrUnauthorized};
  std::string token_hash = sha256_hex(token);
  // Unchanged while nothing was written and no listed lock has expired.
  std::uint64_t generation = ctx.db.generation();
  std::int64_t now = ctx.now();
  std::int64_t account = 0;
  if (auto kept = ctx.status_replies->find(token_hash, generation, now, &account)) {
    charge_replies_to(account);
    Reply r;
    r.raw = std::move(*kept);
    return r;
  }
  Conn conn = ctx.db.acquire();
  // One read, since every device asks for this every few seconds: a row of
  // kind 0 when the token is a device's (none: it is no device's), and one
  // of kind 1 for each live lock of the spaces its account owns or has
  // joined. Each part starts from the caller's account, so it reads only
  // those spaces' locks; and none sorts or builds a temporary table (the
  // list is sorted here).
  auto st = conn.prepare(
      "SELECT 0, d.account_id, NULL, NULL, NULL FROM devices d JOIN accounts a ON a.id = d.account_id "
      "WHERE d.token_hash = ?1 "
      "UNION ALL SELECT 1, l.product, d.name, a.email, l.expires_at FROM devices me CROSS JOIN spaces s "
      "CROSS JOIN locks l CROSS JOIN devices d CROSS JOIN accounts a "
      "WHERE me.token_hash = ?1 AND s.owner_id = me.account_id AND l.space_id = s.id AND l.expires_at > ?2 "
      "AND d.id = l.device_id AND a.id = d.account_id "
      "UNION ALL SELECT 1, l.product, d.name, a.email, l.expires_at FROM devices me CROSS JOIN members m "
      "CROSS JOIN spaces s CROSS JOIN locks l CROSS JOIN devices d CROSS JOIN accounts a "
      "WHERE me.token_hash = ?1 AND m.account_id = me.account_id AND s.id = m.space_id "
      "AND s.owner_id != me.account_id AND l.space_id = s.id AND l.expires_at > ?2 "
      "AND d.id = l.device_id AND a.id = d.account_id");
  st.bind(token_hash, now);
  struct Held {
    std::string product, holder;
    std::int64_t expires_at;
  };
  std::vector<Held> held;
  bool is_device = false;
  while (st.step()) {
    if (st.integer(0) == 0) {
      is_device = true;
      account = st.integer(1);
    } else {
      held.push_back({st.text(1), holder_text(st.text(2), st.text(3)), st.integer(4)});
    }
  }
  if (!is_device) throw Refusal{401, kErrUnauthorized};
  charge_replies_to(account);
  // In key order, byte by byte (as SQLite compares text).
  std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.product < b.product; });
  // Written directly rather than through a JSON document.
  Reply r;
  r.raw = R"({"locks":[)";
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (i) r.raw += ',';
    r.raw += R"({"expires_at":)";
    r.raw += std::to_string(static_cast<std::uint64_t>(held[i].expires_at));
    r.raw += R"(,"holder":)";
    append_json_string(r.raw, held[i].holder);
    r.raw += R"(,"product":)";
    append_json_string(r.raw, held[i].product);
    r.raw += '}';
  }
  r.raw += "]}";
  std::int64_t until = std::numeric_limits<std::int64_t>::max();
  for (const auto& h : held) until = std::min(until, h.expires_at);
  // A list this long filled the connection's page cache with a megabyte of
  // locks, on each of the workers' connections in turn: given back now
  // (the pages stay in the system's cache, read again at little cost).
  if (r.raw.size() >= kShrinkAfterBytes) conn.prepare("PRAGMA shrink_memory").run();
  bool is_long = r.raw.size() >= kShrinkAfterBytes;
  if (is_long || ctx.long_status->any()) ctx.long_status->note(token_hash, is_long);
  ctx.status_replies->keep(token_hash, generation, until, r.raw, account);
  return r;
}

}  // namespace

void add_lock_routes(Router& r) {
  r.post("/claim", claim);
  r.post("/release", release);
  r.get("/status", status);
}

}  // namespace tovara::service
