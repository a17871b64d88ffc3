/*
 * Implements the service's account rules as SQL on one connection. It covers lookup with opened
 * second-factor secrets, admission and sign-up codes, the client address behind proxies,
 * per-address and per-account guessing limits, single-use TOTP steps, sign-in tokens, recovery
 * codes and password hashing. A password or code attempt calls begin_attempt first, second_part
 * once its password is right, and then refuse_attempt or attempt_succeeded. Codes and tokens are
 * stored only as digests, so every lookup digests the typed value and compares digests.
 */
#include "accounts.h"

#include <algorithm>

#include "crypto.h"
#include "http_server.h"
#include "server_key.h"
#include "throttle.h"
#include "totp.h"

namespace tovara::service {

std::optional<Account> find_account(Context& ctx, Conn& conn, const std::string& email) {
  auto st = conn.prepare(
      "SELECT id, email, name, password_hash, totp_secret, totp_pending, confirmed, admission, created_at, "
      "google_linked FROM accounts WHERE email = ?1");
  st.bind(email);
  if (!st.step()) return std::nullopt;
  Account a;
  a.id = st.integer(0);
  a.email = st.text(1);
  a.name = st.text(2);
  a.password_hash = st.text(3);
  // Stored secrets are sealed with the service keys and the account's e-mail; each present one is
  // opened here with the same two.
  if (auto s = st.opt_text(4)) a.totp_secret = open_secret(ctx.keys, a.email, *s);
  if (auto s = st.opt_text(5)) a.totp_pending = open_secret(ctx.keys, a.email, *s);
  a.confirmed = st.integer(6) != 0;
  a.admission = st.text(7);
  a.created_at = st.integer(8);
  a.google_linked = st.integer(9) != 0;
  return a;
}

bool any_confirmed_account(Conn& conn) {
  auto st = conn.prepare("SELECT EXISTS (SELECT 1 FROM accounts WHERE confirmed = 1)");
  return st.step() && st.integer(0) != 0;
}

std::optional<std::string> registration_admission(Conn& conn, const std::string& email) {
  auto st = conn.prepare("SELECT EXISTS (SELECT 1 FROM admissions WHERE email = ?1)");
  st.bind(email);
  // An admission row for the address admits it even when confirmed accounts exist. Only while none
  // is confirmed does an address without one get in.
  if (st.step() && st.integer(0)) return std::string(kAdmittedInvite);
  if (!any_confirmed_account(conn)) return std::string(kAdmittedFirst);
  return std::nullopt;
}

std::string signup_code_digest(Context& ctx, const std::string& raw) {
  return code_digest(ctx.keys, normalize_code(raw));
}

bool signup_code_valid(Context& ctx, Conn& conn, const std::string& email, const std::string& typed) {
  auto st = conn.prepare(
      "SELECT 1 FROM invite_codes WHERE code_hash = ?1 AND email = ?2 AND used_at IS NULL AND expires_at > ?3");
  // The typed code is normalised and digested before comparing. Expiry is strict, so a code
  // expiring exactly now is refused.
  st.bind(signup_code_digest(ctx, typed), email, ctx.now());
  return st.step();
}

bool spend_signup_code(Context& ctx, Conn& conn, const std::string& email, const std::string& typed,
                       std::int64_t account_id) {
  std::int64_t now = ctx.now();
  conn.prepare(
          "UPDATE invite_codes SET used_at = ?3, used_by = ?4 WHERE code_hash = ?1 AND email = ?2 AND used_at IS NULL "
          "AND expires_at > ?3")
      .bind(signup_code_digest(ctx, typed), email, now, account_id)
      .run();
  // The used_at IS NULL test inside the one UPDATE makes the spend atomic. Of two registrations
  // with one code, only the first changes a row; the second sees changes() of 0.
  return conn.changes() > 0;
}

std::string client_address(const Settings& settings, const std::string& peer, std::string_view forwarded_for) {
  bool trusted = peer == kUnixSocketPeer || std::find(settings.trusted_proxies.begin(), settings.trusted_proxies.end(),
                                                      peer) != settings.trusted_proxies.end();
  if (!trusted) return peer;
  // The proxy appends the address it saw; earlier entries are the client's word.
  auto comma = forwarded_for.rfind(',');
  std::string last =
      trim(std::string(comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1)));
  return last.empty() ? peer : last;
}

std::string client_address(const Context& ctx, const httplib::Request& req) {
  // Several fields of one name are one list, in order.
  std::string forwarded;
  // Separate X-Forwarded-For fields are joined with commas so that the final entry is still the
  // one the proxy appended.
  std::size_t n = req.get_header_value_count("X-Forwarded-For");
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) forwarded += ',';
    forwarded += req.get_header_value("X-Forwarded-For", i);
  }
  return client_address(ctx.settings, req.remote_addr, forwarded);
}

void end_account_access(Conn& conn, std::int64_t account_id) {
  // The devices' edit locks go with them (ON DELETE CASCADE).
  conn.prepare("DELETE FROM devices WHERE account_id = ?1").bind(account_id).run();
  conn.prepare("DELETE FROM signin_tokens WHERE account_id = ?1").bind(account_id).run();
}

bool known_source(Conn& conn, const std::string& source, std::int64_t account, std::int64_t now) {
  auto st = conn.prepare("SELECT 1 FROM known_sources WHERE account_id = ?1 AND source = ?2 AND signed_in_at >= ?3");
  // Both this lookup and remember_source store and compare source_key(source), so they agree on
  // what one source is.
  st.bind(account, source_key(source), now - kKnownSourceSeconds);
  return st.step();
}

void remember_source(Conn& conn, const std::string& source, std::int64_t account, std::int64_t now) {
  // The upsert and the pruning share one transaction. The row just written has the newest time and
  // survives the LIMIT, while rows older than the window or beyond kKnownSourcesPerAccount are
  // dropped.
  Tx tx(conn);
  conn.prepare(
          "INSERT INTO known_sources (account_id, source, signed_in_at) VALUES (?1, ?2, ?3) "
          "ON CONFLICT (account_id, source) DO UPDATE SET signed_in_at = excluded.signed_in_at")
      .bind(account, source_key(source), now)
      .run();
  conn.prepare(
          "DELETE FROM known_sources WHERE account_id = ?1 AND (signed_in_at < ?2 OR source NOT IN "
          "(SELECT source FROM known_sources WHERE account_id = ?1 ORDER BY signed_in_at DESC, rowid DESC LIMIT ?3))")
      .bind(account, now - kKnownSourceSeconds, static_cast<std::int64_t>(kKnownSourcesPerAccount))
      .run();
  tx.commit();
}

// The arrival time recorded for the request in progress, else now. A code typed just before a step
// boundary is judged at arrival, not after waiting for a hash.
std::int64_t code_time(Context& ctx) { return HttpServer::arrival().value_or(ctx.now()); }

namespace {

// The account wait never exceeds either the configured lockout or the fixed cap.
std::int64_t account_cap(const Context& ctx) {
  return std::min(ctx.settings.lockout_seconds, kAccountBackoffCapSeconds);
}

}  // namespace

Attempt begin_attempt(Context& ctx, Conn& conn, const std::string& source, std::optional<std::int64_t> account_id,
                      Hold hold) {
  // Whole seconds, as for the addresses: judged only once `now` is past the wait.
  std::int64_t now = ctx.now();
  // The per-address limit is checked for every attempt, with or without an account, before any
  // database work.
  if (!ctx.sources.begin(source, now)) throw Refusal{429, kErrThrottled};
  Attempt a{source, account_id};
  if (!account_id) return a;
  // A known address is exempt from the account's wait, but its failure is still counted below.
  a.known = known_source(conn, source, *account_id, now);
  Tx tx(conn);
  {
    auto st = conn.prepare("SELECT locked_until >= ?2 FROM accounts WHERE id = ?1");
    st.bind(*account_id, now);
    // A lock ending at this very second still holds; for a known address account_waited stays
    // false.
    a.account_waited = st.step() && st.integer(0) != 0 && !a.known;
  }
  if (a.account_waited && hold == Hold::code) {
    // Not judged, and not counted for the account; the address keeps its
    // count, so that strangers waiting on the account wait longer and
    // longer themselves.
    tx.commit();
    throw Refusal{429, kErrThrottled};
  }
  // The failure is counted before judging. RETURNING gives the new count from the same statement,
  // so concurrent attempts each see their own increment.
  auto st = conn.prepare("UPDATE accounts SET failures = failures + 1 WHERE id = ?1 RETURNING failures");
  st.bind(*account_id);
  std::int64_t failures = st.step() ? st.integer(0) : 0;
  // The statement is stepped to its end before the next one runs in the transaction.
  while (st.step()) {
  }
  // A zero wait writes nothing. MAX keeps a longer lock that a concurrent attempt may already have
  // set.
  std::int64_t wait = backoff_seconds(failures, ctx.settings.max_failures, account_cap(ctx));
  if (wait > 0) {
    conn.prepare("UPDATE accounts SET locked_until = MAX(locked_until, ?2) WHERE id = ?1")
        .bind(*account_id, now + wait)
        .run();
  }
  tx.commit();
  return a;
}

void second_part(Context& ctx, Conn& conn, const Attempt& attempt) {
  // Without an account there is no second count; only the address limit applied.
  if (!attempt.account) return;
  std::int64_t now = ctx.now();
  Tx tx(conn);
  // The count grows only when the second lock has passed or the address is known. No returned row
  // means the account is waiting, and the attempt is refused.
  auto st = conn.prepare(
      "UPDATE accounts SET secret_failures = secret_failures + 1 WHERE id = ?1 AND (secret_locked_until < ?2 OR ?3) "
      "RETURNING secret_failures");
  st.bind(*attempt.account, now, attempt.known);
  if (!st.step()) {
    tx.commit();
    throw Refusal{429, kErrThrottled};
  }
  std::int64_t failures = st.integer(0);
  while (st.step()) {
  }
  std::int64_t wait = backoff_seconds(failures, ctx.settings.max_failures, account_cap(ctx));
  if (wait > 0) {
    // The guess count waits at least as long: from outside, the two waits
    // look alike, and whether a password was right is not told.
    conn.prepare(
            "UPDATE accounts SET secret_locked_until = MAX(secret_locked_until, ?2), "
            "locked_until = MAX(locked_until, ?2) WHERE id = ?1")
        .bind(*attempt.account, now + wait)
        .run();
  }
  tx.commit();
}

void refuse_attempt(const Attempt& attempt, int status, const char* error) {
  // While the account waits, every failure becomes 429 whatever its error, so a wrong password and
  // the wait look the same.
  if (attempt.account_waited) throw Refusal{429, kErrThrottled};
  throw Refusal{status, error};
}

void attempt_succeeded(Context& ctx, Conn& conn, const Attempt& attempt) {
  // The address is credited even when no account was involved.
  ctx.sources.succeeded(attempt.source);
  if (!attempt.account) return;
  remember_source(conn, attempt.source, *attempt.account, ctx.now());
  // The WHERE clause skips the write when all four counters are already zero.
  conn.prepare(
          "UPDATE accounts SET failures = 0, locked_until = 0, secret_failures = 0, secret_locked_until = 0 "
          "WHERE id = ?1 AND (failures <> 0 OR locked_until <> 0 OR secret_failures <> 0 OR secret_locked_until <> 0)")
      .bind(*attempt.account)
      .run();
}

bool spend_totp(Context& ctx, Conn& conn, const Account& a, const std::string& typed, CodeUse use) {
  if (!a.totp_secret) return false;
  // The step the typed code matches at code_time, or nullopt when it matches none.
  auto step = totp_match(*a.totp_secret, typed, code_time(ctx));
  if (!step) return false;
  // One statement each, so two requests with one code cannot both spend it.
  conn.prepare(
          "UPDATE accounts SET totp_last_step = ?2, totp_followup_step = CASE WHEN ?3 THEN ?2 ELSE NULL END "
          "WHERE id = ?1 AND totp_last_step < ?2")
      .bind(a.id, *step, use == CodeUse::grants_login)
      .run();
  if (conn.changes() > 0) return true;
  // Steps must only increase, so a code of an older step is refused too. A plain login may still
  // take the follow-up recorded by a grants_login use of the same step. For example, a
  // confirmation spends step 5 and records it; the next login with that code clears it and
  // succeeds, and a third use finds NULL and fails.
  if (use != CodeUse::login) return false;
  conn.prepare("UPDATE accounts SET totp_followup_step = NULL WHERE id = ?1 AND totp_followup_step = ?2")
      .bind(a.id, *step)
      .run();
  return conn.changes() > 0;
}

std::optional<std::int64_t> pending_totp_step(Context& ctx, const Account& a, const std::string& typed) {
  if (!a.totp_pending) return std::nullopt;
  // Only checks the code; nothing is written for a pending factor.
  return totp_match(*a.totp_pending, typed, code_time(ctx));
}

std::string issue_signin_token(Context& ctx, Conn& conn, std::int64_t account_id) {
  // Only the token's SHA-256 hex is stored; the raw token leaves here once.
  std::string token = "tvs_" + random_token(32);
  std::int64_t now = ctx.now();
  Tx tx(conn);
  // Expired tokens of every account are purged on each issue.
  conn.prepare("DELETE FROM signin_tokens WHERE expires_at <= ?1").bind(now).run();
  conn.prepare("INSERT INTO signin_tokens (token_hash, account_id, expires_at) VALUES (?1, ?2, ?3)")
      .bind(sha256_hex(token), account_id, now + ctx.settings.signin_ttl_seconds)
      .run();
  tx.commit();
  return token;
}

std::vector<std::string> issue_recovery_codes(Context& ctx, Conn& conn, std::int64_t account_id) {
  std::vector<std::string> codes;
  conn.prepare("DELETE FROM recovery_codes WHERE account_id = ?1").bind(account_id).run();
  for (int i = 0; i < kRecoveryCodeCount; ++i) {
    std::string raw = random_code(8);
    conn.prepare("INSERT OR IGNORE INTO recovery_codes (account_id, code_hash) VALUES (?1, ?2)")
        .bind(account_id, code_digest(ctx.keys, raw))
        .run();
    // Shown as two groups of four, so ABCDEFGH reads ABCD-EFGH.
    codes.push_back(raw.substr(0, 4) + "-" + raw.substr(4));
  }
  return codes;
}

bool consume_recovery_code(Context& ctx, Conn& conn, std::int64_t account_id, const std::string& typed) {
  std::string code = normalize_code(typed);
  // An input that normalises to nothing is refused before any digest is taken.
  if (code.empty()) return false;
  conn.prepare("DELETE FROM recovery_codes WHERE account_id = ?1 AND code_hash = ?2")
      .bind(account_id, code_digest(ctx.keys, code))
      .run();
  // Deleting the row is the spend; changes() tells whether one matched.
  return conn.changes() > 0;
}

std::string hash_password(Context& ctx, const std::string& password) {
  auto h = password_hash(password, {ctx.settings.pwhash_ops, ctx.settings.pwhash_mem});
  if (!h) throw DbError("argon2id sem memória");
  return *h;
}

bool check_password(Context& ctx, const std::optional<Account>& a, const std::string& password) {
  // The dummy hash is verified when the account is missing, so unknown addresses take about as
  // long. They still get false.
  bool good = password_verify(a ? a->password_hash : ctx.dummy_hash, password);
  return good && a.has_value();
}

}  // namespace tovara::service

namespace tovara::service {

// Runs in one transaction together with the schema version bump, so either all of it is applied or
// none.
void upgrade_stored_secrets(Context& ctx, Conn& conn) {
  Tx tx(conn);
  struct Row {
    std::int64_t id;
    std::string email;
    std::optional<std::string> secret, pending;
  };
  std::vector<Row> rows;
  {
    // Rows are collected first, so the SELECT is finished before the UPDATEs on the same table
    // begin.
    auto st = conn.prepare("SELECT id, email, totp_secret, totp_pending FROM accounts");
    while (st.step()) rows.push_back({st.integer(0), st.text(1), st.opt_text(2), st.opt_text(3)});
  }
  auto sealed = [&](const Row& r, const std::optional<std::string>& v) -> std::optional<std::string> {
    // Values already sealed are returned unchanged, and NULLs stay NULL.
    if (!v || is_sealed(*v)) return v;
    return seal_secret(ctx.keys, r.email, *v);
  };
  for (const Row& r : rows) {
    conn.prepare("UPDATE accounts SET totp_secret = ?2, totp_pending = ?3 WHERE id = ?1")
        .bind(r.id, sealed(r, r.secret), sealed(r, r.pending))
        .run();
  }
  // Both tables' stored digests are rekeyed from their old form with code_digest_of_sha256, one
  // UPDATE per stored digest.
  for (const char* table : {"recovery_codes", "invite_codes"}) {
    std::vector<std::string> digests;
    {
      auto st = conn.prepare(std::string("SELECT code_hash FROM ") + table);
      while (st.step()) digests.push_back(st.text(0));
    }
    for (const auto& d : digests) {
      conn.prepare(std::string("UPDATE ") + table + " SET code_hash = ?2 WHERE code_hash = ?1")
          .bind(d, code_digest_of_sha256(ctx.keys, d))
          .run();
    }
  }
  conn.exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
  tx.commit();
}

}  // namespace tovara::service
