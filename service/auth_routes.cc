// The account interface that the page calls directly: status of an e-mail,
// registration with a second factor, login for a sign-in token, recovery
// with a recovery code, password reset, new recovery codes, Google sign-in.
#include "accounts.h"
#include "crypto.h"
#include "google_signin.h"
#include "router.h"
#include "totp.h"

namespace tovara::service {

namespace {

constexpr std::size_t kMinPasswordChars = 8;
constexpr std::size_t kMaxPasswordBytes = 1024;
constexpr std::size_t kMaxNameChars = 100;

constexpr const char* kErrLogin = "e-mail, senha ou código inválidos";
constexpr const char* kErrCode = "código inválido";
constexpr const char* kErrRecover = "senha ou código de recuperação inválidos";
constexpr const char* kErrNotInvited = "este e-mail não tem convite; peça um convite ao dono";

void check_new_password(const std::string& password) {
  if (!valid_utf8(password) || utf8_length(password) < kMinPasswordChars) {
    throw Refusal{400, "a senha precisa de pelo menos 8 caracteres"};
  }
  if (password.size() > kMaxPasswordBytes) throw Refusal{400, "senha longa demais"};
}

std::string hash_password(Context& ctx, const std::string& password) {
  auto h = password_hash(password, {ctx.settings.pwhash_ops, ctx.settings.pwhash_mem});
  if (!h) throw DbError("argon2id sem memória");
  return *h;
}

// A confirmed account for the flows that need one; the same refusal as a
// wrong code otherwise.
Account confirmed_account(Context& ctx, Conn& conn, const std::string& email, const char* refusal) {
  auto a = find_account(conn, email);
  if (!a || !a->confirmed || !a->totp_secret) throw Refusal{401, refusal};
  refuse_if_locked(ctx, *a);
  return *a;
}

// Verifies the account's current second-factor code; counts a failure.
void require_totp(Context& ctx, Conn& conn, const Account& a, const std::string& code, const char* refusal) {
  if (!totp_check(*a.totp_secret, code, ctx.now())) {
    note_failure(ctx, conn, a.id);
    throw Refusal{401, refusal};
  }
}

Reply auth_status(Context& ctx, const httplib::Request& req) {
  Json body = body_object(req);
  std::string email = normalize_email(string_field(body, "email"));
  Conn conn = ctx.db.acquire();
  auto a = find_account(conn, email);
  bool registered = a && a->confirmed;
  bool invited = !registered && registration_admission(conn, email).has_value();
  return ok_reply({{"registered", registered}, {"invited", invited}});
}

Reply auth_register(Context& ctx, const httplib::Request& req) {
  Json body = body_object(req);
  std::string email = normalize_email(string_field(body, "email"));
  std::string password = string_field(body, "password");
  std::string name = trim(string_field_or(body, "name", ""));
  std::string code = trim(string_field_or(body, "code", ""));
  check_new_password(password);
  if (utf8_length(name) > kMaxNameChars || has_control_chars(name)) throw Refusal{400, "nome inválido"};

  std::string hash = hash_password(ctx, password);
  std::string secret = totp_new_secret();
  std::int64_t now = ctx.now();

  Conn conn = ctx.db.acquire();
  Tx tx(conn);
  auto existing = find_account(conn, email);
  if (existing && existing->confirmed) throw Refusal{409, "este e-mail já tem conta; entre com a senha"};
  std::optional<std::string> admission = registration_admission(conn, email);
  if (!admission && !code.empty()) {
    // A sign-up code from a space invitation: single use, limited in time.
    conn.prepare("UPDATE invite_codes SET used_at = ?2 WHERE code_hash = ?1 AND used_at IS NULL AND expires_at > ?2")
        .bind(sha256_hex(normalize_code(code)), now)
        .run();
    if (conn.changes() == 0) throw Refusal{403, "código de convite inválido ou expirado"};
    admission = kAdmittedCode;
  }
  if (!admission) throw Refusal{403, kErrNotInvited};
  if (existing) {
    conn.prepare(
            "UPDATE accounts SET name = ?2, password_hash = ?3, totp_secret = NULL, totp_pending = ?4, "
            "failures = 0, locked_until = 0, admission = ?5 WHERE id = ?1")
        .bind(existing->id, name, hash, secret, *admission)
        .run();
  } else {
    conn.prepare(
            "INSERT INTO accounts (email, name, password_hash, totp_pending, created_at, admission) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind(email, name, hash, secret, now, *admission)
        .run();
  }
  tx.commit();
  return ok_reply({{"totp_uri", totp_uri(ctx.settings.issuer, email, secret)}, {"totp_secret", secret}});
}

Reply auth_totp_confirm(Context& ctx, const httplib::Request& req) {
  Json body = body_object(req);
  std::string email = normalize_email(string_field(body, "email"));
  std::string code = trim(string_field(body, "code"));
  Conn conn = ctx.db.acquire();
  auto a = find_account(conn, email);
  if (!a || !a->totp_pending) throw Refusal{400, "nenhum autenticador aguardando confirmação"};
  refuse_if_locked(ctx, *a);
  if (!totp_check(*a->totp_pending, code, ctx.now())) {
    note_failure(ctx, conn, a->id);
    throw Refusal{401, kErrCode};
  }
  Tx tx(conn);
  // Registrations let in as the first account count only while no other
  // account has been confirmed: of several, the first to confirm wins.
  if (!a->confirmed && a->admission == kAdmittedFirst && any_confirmed_account(conn)) {
    throw Refusal{403, kErrNotInvited};
  }
  conn.prepare(
          "UPDATE accounts SET totp_secret = totp_pending, totp_pending = NULL, confirmed = 1, failures = 0 "
          "WHERE id = ?1 AND totp_pending = ?2")
      .bind(a->id, *a->totp_pending)
      .run();
  if (conn.changes() == 0) throw Refusal{409, "o autenticador mudou; leia o QR novo"};
  auto codes = issue_recovery_codes(conn, a->id);
  conn.prepare("DELETE FROM admissions WHERE email = ?1").bind(email).run();
  tx.commit();
  return ok_reply({{"recovery_codes", codes}});
}

Reply auth_login(Context& ctx, const httplib::Request& req) {
  Json body = body_object(req);
  std::string email = normalize_email(string_field(body, "email"));
  std::string password = string_field(body, "password");
  std::string code = trim(string_field(body, "code"));
  Conn conn = ctx.db.acquire();
  Account a = confirmed_account(ctx, conn, email, kErrLogin);
  bool good = password_verify(a.password_hash, password);
  good = totp_check(*a.totp_secret, code, ctx.now()) && good;
  if (!good) {
    note_failure(ctx, conn, a.id);
    throw Refusal{401, kErrLogin};
  }
  note_success(conn, a.id);
  return ok_reply({{"token", issue_signin_token(ctx, conn, a.id)}});
}

Reply auth_recover(Context& ctx, const httplib::Request& req) {
  Json body = body_object(req);
  std::string email = normalize_email(string_field(body, "email"));
  std::string password = string_field(body, "password");
  std::string code = trim(string_field(body, "code"));
  Conn conn = ctx.db.acquire();
  Account a = confirmed_account(ctx, conn, email, kErrRecover);
  if (!password_verify(a.password_hash, password)) {
    note_failure(ctx, conn, a.id);
    throw Refusal{401, kErrRecover};
  }
  std::string secret = totp_new_secret();
  {
    Tx tx(conn);
    if (!consume_recovery_code(conn, a.id, code)) {
      tx.commit();
      note_failure(ctx, conn, a.id);
      throw Refusal{401, kErrRecover};
    }
    // The old factor stays in force until the new one is confirmed.
    conn.prepare("UPDATE accounts SET totp_pending = ?2, failures = 0 WHERE id = ?1").bind(a.id, secret).run();
    tx.commit();
  }
  return ok_reply({{"totp_uri", totp_uri(ctx.settings.issuer, email, secret)}, {"totp_secret", secret}});
}

Reply auth_reset_password(Context& ctx, const httplib::Request& req) {
  Json body = body_object(req);
  std::string email = normalize_email(string_field(body, "email"));
  std::string code = trim(string_field(body, "code"));
  std::string password = string_field(body, "password");
  check_new_password(password);
  Conn conn = ctx.db.acquire();
  Account a = confirmed_account(ctx, conn, email, kErrCode);
  require_totp(ctx, conn, a, code, kErrCode);
  std::string hash = hash_password(ctx, password);
  Tx tx(conn);
  conn.prepare("UPDATE accounts SET password_hash = ?2, failures = 0 WHERE id = ?1").bind(a.id, hash).run();
  // Sign-in tokens issued under the old password are dropped.
  conn.prepare("DELETE FROM signin_tokens WHERE account_id = ?1").bind(a.id).run();
  tx.commit();
  return ok_reply();
}

Reply auth_regen_codes(Context& ctx, const httplib::Request& req) {
  Json body = body_object(req);
  std::string email = normalize_email(string_field(body, "email"));
  std::string code = trim(string_field(body, "code"));
  Conn conn = ctx.db.acquire();
  Account a = confirmed_account(ctx, conn, email, kErrCode);
  require_totp(ctx, conn, a, code, kErrCode);
  Tx tx(conn);
  note_success(conn, a.id);
  auto codes = issue_recovery_codes(conn, a.id);
  tx.commit();
  return ok_reply({{"recovery_codes", codes}});
}

Reply auth_google(Context& ctx, const httplib::Request& req) {
  if (ctx.settings.google.token_url.empty()) {
    throw Refusal{503, "login com Google não está configurado neste serviço"};
  }
  Json body = body_object(req);
  std::string code = string_field(body, "code");
  std::string verifier = string_field(body, "code_verifier");
  std::string redirect = string_field(body, "redirect_uri");
  if (code.empty()) throw Refusal{400, "campo ausente ou inválido: code"};
  auto outcome = google_exchange(ctx.settings.google, code, verifier, redirect, ctx.now());
  if (auto* f = std::get_if<GoogleFailure>(&outcome)) throw Refusal{f->status, f->error};
  const std::string& email = std::get<GoogleIdentity>(outcome).email;
  Conn conn = ctx.db.acquire();
  auto a = find_account(conn, email);
  if (!a || !a->confirmed) {
    throw Refusal{403, "nenhuma conta Tovara com este e-mail do Google; crie a conta primeiro"};
  }
  refuse_if_locked(ctx, *a);
  return ok_reply({{"token", issue_signin_token(ctx, conn, a->id)}});
}

}  // namespace

void add_auth_routes(Router& r) {
  r.post("/auth/status", auth_status);
  r.post("/auth/register", auth_register);
  r.post("/auth/totp-confirm", auth_totp_confirm);
  r.post("/auth/login", auth_login);
  r.post("/auth/recover", auth_recover);
  r.post("/auth/reset-password", auth_reset_password);
  r.post("/auth/regen-codes", auth_regen_codes);
  r.post("/auth/google", auth_google);
}

}  // namespace tovara::service
