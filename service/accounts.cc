#include "accounts.h"

#include "crypto.h"

namespace tovara::service {

std::optional<Account> find_account(Conn& conn, const std::string& email) {
  auto st = conn.prepare(
      "SELECT id, email, name, password_hash, totp_secret, totp_pending, confirmed, locked_until, admission "
      "FROM accounts WHERE email = ?1");
  st.bind(email);
  if (!st.step()) return std::nullopt;
  Account a;
  a.id = st.integer(0);
  a.email = st.text(1);
  a.name = st.text(2);
  a.password_hash = st.text(3);
  a.totp_secret = st.opt_text(4);
  a.totp_pending = st.opt_text(5);
  a.confirmed = st.integer(6) != 0;
  a.locked_until = st.integer(7);
  a.admission = st.text(8);
  return a;
}

bool any_confirmed_account(Conn& conn) {
  auto st = conn.prepare("SELECT EXISTS (SELECT 1 FROM accounts WHERE confirmed = 1)");
  return st.step() && st.integer(0) != 0;
}

std::optional<std::string> registration_admission(Conn& conn, const std::string& email) {
  auto st = conn.prepare(
      "SELECT EXISTS (SELECT 1 FROM admissions WHERE email = ?1)"
      " OR EXISTS (SELECT 1 FROM space_invites WHERE email = ?1),"
      " EXISTS (SELECT 1 FROM accounts WHERE email = ?1 AND confirmed = 0 AND admission = 'code')");
  st.bind(email);
  if (!st.step()) return std::nullopt;
  if (st.integer(0)) return std::string(kAdmittedInvite);
  if (st.integer(1)) return std::string(kAdmittedCode);
  if (!any_confirmed_account(conn)) return std::string(kAdmittedFirst);
  return std::nullopt;
}

void refuse_if_locked(Context& ctx, const Account& a) {
  if (a.locked_until > ctx.now()) throw Refusal{429, kErrLocked};
}

void note_failure(Context& ctx, Conn& conn, std::int64_t account_id) {
  Tx tx(conn);
  conn.prepare("UPDATE accounts SET failures = failures + 1 WHERE id = ?1").bind(account_id).run();
  conn.prepare(
          "UPDATE accounts SET failures = 0, locked_until = ?2 WHERE id = ?1 AND failures >= ?3")
      .bind(account_id, ctx.now() + ctx.settings.lockout_seconds, ctx.settings.max_failures)
      .run();
  tx.commit();
}

void note_success(Conn& conn, std::int64_t account_id) {
  conn.prepare("UPDATE accounts SET failures = 0 WHERE id = ?1 AND failures <> 0").bind(account_id).run();
}

std::string issue_signin_token(Context& ctx, Conn& conn, std::int64_t account_id) {
  std::string token = "tvs_" + random_token(32);
  std::int64_t now = ctx.now();
  Tx tx(conn);
  conn.prepare("DELETE FROM signin_tokens WHERE expires_at <= ?1").bind(now).run();
  conn.prepare("INSERT INTO signin_tokens (token_hash, account_id, expires_at) VALUES (?1, ?2, ?3)")
      .bind(sha256_hex(token), account_id, now + ctx.settings.signin_ttl_seconds)
      .run();
  tx.commit();
  return token;
}

std::vector<std::string> issue_recovery_codes(Conn& conn, std::int64_t account_id) {
  std::vector<std::string> codes;
  conn.prepare("DELETE FROM recovery_codes WHERE account_id = ?1").bind(account_id).run();
  for (int i = 0; i < kRecoveryCodeCount; ++i) {
    std::string raw = random_code(8);
    conn.prepare("INSERT OR IGNORE INTO recovery_codes (account_id, code_hash) VALUES (?1, ?2)")
        .bind(account_id, sha256_hex(raw))
        .run();
    codes.push_back(raw.substr(0, 4) + "-" + raw.substr(4));
  }
  return codes;
}

bool consume_recovery_code(Conn& conn, std::int64_t account_id, const std::string& typed) {
  std::string code = normalize_code(typed);
  if (code.empty()) return false;
  conn.prepare("DELETE FROM recovery_codes WHERE account_id = ?1 AND code_hash = ?2")
      .bind(account_id, sha256_hex(code))
      .run();
  return conn.changes() > 0;
}

}  // namespace tovara::service
