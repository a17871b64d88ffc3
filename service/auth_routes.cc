// The account interface that the page calls directly: status of an e-mail,
// registration with a second factor, login for a sign-in token, recovery
// with a recovery code, password reset, new recovery codes, Google sign-in.
#include "accounts.h"
#include "common/utf8.h"
#include "crypto.h"
#include "google_signin.h"
#include "router.h"
#include "server_key.h"
#include "throttle.h"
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

// An unconfirmed registration may be started again by the person who
// made it (same password) or by the holder of a sign-up code for the
// e-mail; anyone else waits until it has been left unconfirmed this long.
constexpr std::int64_t kPendingRegistrationSeconds = 24 * 3600;

// Registrations within an hour from one address (an IPv6 one by its /64)
// and with the sign-up codes of one inviter: an office behind one address
// registers its people the same day, and nobody mints accounts (and the
// room each one may fill) by the thousand.
constexpr std::int64_t kRegistrationWindowSeconds = 3600;
constexpr std::int64_t kMaxRegistrationsPerWindow = 50;
constexpr const char* kErrRegistrationsFromSource =
    "cadastros demais deste endereço na última hora; tente de novo daqui a pouco";
constexpr const char* kErrRegistrationsOfInviter =
    "cadastros demais com os convites desta conta na última hora; tente de novo daqui a pouco";

constexpr const char* kErrPending = "este e-mail já tem um cadastro aguardando a confirmação do autenticador";
constexpr const char* kErrSignupCode = "código de convite inválido ou expirado";
constexpr const char* kErrTaken = "este e-mail já tem conta; entre com a senha";
constexpr const char* kErrNotLinked =
    "a conta Tovara deste e-mail foi criada com senha e não está ligada ao Google; entre com a senha e o código do "
    "autenticador";

void check_new_password(const std::string& password) {
  if (!common::is_valid_utf8(password) || utf8_length(password) < kMinPasswordChars) {
    throw Refusal{400, "a senha precisa de pelo menos 8 caracteres"};
  }
  if (password.size() > kMaxPasswordBytes) throw Refusal{400, "senha longa demais"};
}

// Refuses (429) a registration past the hour's: from this address, or with
// a code of an inviter whose codes registered as many.
void require_registration_room(Context& ctx, Conn& conn, const std::string& source, const std::string& code) {
  std::int64_t since = ctx.now() - kRegistrationWindowSeconds;
  {
    auto st = conn.prepare("SELECT count(*) FROM recent_registrations WHERE source = ?1 AND at > ?2");
    st.bind(source_key(source), since);
    if (st.step() && st.integer(0) >= kMaxRegistrationsPerWindow) throw Refusal{429, kErrRegistrationsFromSource};
  }
  if (code.empty()) return;
  auto st = conn.prepare(
      "SELECT count(*) FROM invite_codes WHERE used_at > ?2 AND created_by = "
      "(SELECT created_by FROM invite_codes WHERE code_hash = ?1)");
  st.bind(signup_code_digest(ctx, code), since);
  if (st.step() && st.integer(0) >= kMaxRegistrationsPerWindow) throw Refusal{429, kErrRegistrationsOfInviter};
}

// The account of a flow that needs a confirmed one, or nullopt; the flow
// refuses with the same text as a wrong code either way.
std::optional<Account> confirmed_account(Context& ctx, Conn& conn, const std::string& email) {
  auto a = find_account(ctx, conn, email);
  if (!a || !a->confirmed || !a->totp_secret) return std::nullopt;
  return a;
}

std::optional<std::int64_t> id_of(const std::optional<Account>& a) {
  return a ? std::optional<std::int64_t>(a->id) : std::nullopt;
}

Reply auth_status(Context& ctx, const httplib::Request& req) {
  Json body = body_object(req);
  std::string email = normalize_email(string_field(body, "email"));
  // Each look-up of another e-mail counts for the address, so that nobody
  // learns which of many e-mails have an account; the sign-in that follows
  // gives it back.
  if (!ctx.sources.begin_lookup(client_address(ctx, req), email, ctx.now())) {
    throw Refusal{429, kErrThrottled};
  }
  Conn conn = ctx.db.acquire();
  auto a = find_account(ctx, conn, email);
  bool registered = a && a->confirmed;
  // Who is invited is nobody else's business: every address without an
  // account may try to register, and the registration says whether it may.
  return ok_reply({{"registered", registered}, {"invited", !registered}});
}

Reply auth_register(Context& ctx, const httplib::Request& req) {
  Json body = body_object(req);
  std::string email = normalize_email(string_field(body, "email"));
  std::string password = string_field(body, "password");
  std::string name = trim(string_field_or(body, "name", ""));
  std::string code = trim(string_field_or(body, "code", ""));
  check_new_password(password);
  if (utf8_length(name) > kMaxNameChars || has_control_chars(name)) throw Refusal{400, "nome inválido"};
  std::string source = client_address(ctx, req);
  // Whatever it answers tells something of the address: counted as a
  // look-up of it, like /auth/status (the page's look-up before it costs
  // nothing more).
  if (!ctx.sources.begin_lookup(source, email, ctx.now())) throw Refusal{429, kErrThrottled};

  // Admission first: a refused registration costs no password hash.
  Conn conn = ctx.db.acquire();
  auto existing = find_account(ctx, conn, email);
  // An address is the account's that was first registered under it: no
  // code, link or registration changes that account, whatever it brings.
  if (existing && existing->confirmed) throw Refusal{409, kErrTaken};
  std::optional<std::string> admission;
  if (!code.empty()) {
    Attempt at = begin_attempt(ctx, conn, source, std::nullopt);
    if (!signup_code_valid(ctx, conn, email, code)) throw Refusal{403, kErrSignupCode};
    attempt_succeeded(ctx, conn, at);
    admission = kAdmittedCode;
  }
  bool by_own_code = false;  // a pending registration whose code was spent by itself
  if (!admission) {
    admission = registration_admission(conn, email);
    if (!admission && existing && existing->admission == kAdmittedCode) {
      admission = kAdmittedCode;
      by_own_code = true;
    }
  }
  if (!admission) throw Refusal{403, kErrNotInvited};
  // A pending registration is its starter's for a day, whatever code comes
  // with another; after that anyone admitted may replace it, but not on the
  // strength of its own code: that admission is only the starter's,
  // whenever they come back.
  bool starter = false;  // the pending registration's own starter, by its password
  if (existing && (by_own_code || ctx.now() - existing->created_at < kPendingRegistrationSeconds)) {
    Attempt at = begin_attempt(ctx, conn, source, existing->id, Hold::password);
    if (!check_password(ctx, existing, password)) {
      // To anyone but the one who started it, an address admitted only by
      // that registration's own code is not admitted at all.
      refuse_attempt(at, by_own_code ? 403 : 409, by_own_code ? kErrNotInvited : kErrPending);
    }
    attempt_succeeded(ctx, conn, at);
    starter = true;
  }

  // Before the hash, and again where it is counted.
  require_registration_room(ctx, conn, source, code);
  std::string hash = hash_password(ctx, password);
  std::string secret = totp_new_secret();
  std::string sealed = seal_secret(ctx.keys, email, secret);
  std::int64_t now = ctx.now();
  Tx tx(conn);
  require_registration_room(ctx, conn, source, code);
  conn.prepare("DELETE FROM recent_registrations WHERE at <= ?1").bind(now - kRegistrationWindowSeconds).run();
  conn.prepare("INSERT INTO recent_registrations (source, at) VALUES (?1, ?2)").bind(source_key(source), now).run();
  std::int64_t account_id = 0;
  if (existing) {
    // Only the pending registration that was checked above is replaced;
    // one confirmed meanwhile is left as it is.
    conn.prepare(
            "UPDATE accounts SET name = ?2, password_hash = ?3, totp_secret = NULL, totp_pending = ?4, "
            "failures = 0, locked_until = 0, secret_failures = 0, secret_locked_until = 0, "
            "admission = ?5, created_at = ?7 WHERE id = ?1 AND password_hash = ?6 AND confirmed = 0")
        .bind(existing->id, name, hash, sealed, *admission, existing->password_hash, now)
        .run();
    if (conn.changes() == 0) throw Refusal{409, kErrPending};
    account_id = existing->id;
    // Replaced by someone else: the codes its starter spent are not theirs,
    // nor the invitations those codes reach.
    if (!starter) conn.prepare("UPDATE invite_codes SET used_by = NULL WHERE used_by = ?1").bind(account_id).run();
  } else {
    conn.prepare(
            "INSERT INTO accounts (email, name, password_hash, totp_pending, created_at, admission) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (email) DO NOTHING")
        .bind(email, name, hash, sealed, now, *admission)
        .run();
    if (conn.changes() == 0) throw Refusal{409, kErrPending};
    account_id = sqlite3_last_insert_rowid(conn.raw());
  }
  if (!code.empty() && !spend_signup_code(ctx, conn, email, code, account_id)) throw Refusal{403, kErrSignupCode};
  tx.commit();
  return ok_reply({{"totp_uri", totp_uri(ctx.settings.issuer, email, secret)}, {"totp_secret", secret}});
}

Reply auth_totp_confirm(Context& ctx, const httplib::Request& req) {
  Json body = body_object(req);
  std::string email = normalize_email(string_field(body, "email"));
  std::string code = trim(string_field(body, "code"));
  std::string source = client_address(ctx, req);
  Conn conn = ctx.db.acquire();
  auto a = find_account(ctx, conn, email);
  // An address without a factor waiting gets what a wrong code gets: which
  // addresses have a registration pending is not told.
  Attempt at = begin_attempt(ctx, conn, source, a && a->totp_pending ? id_of(a) : std::nullopt);
  auto step = a ? pending_totp_step(ctx, *a, code) : std::nullopt;
  if (!step) refuse_attempt(at, 401, kErrCode);
  Tx tx(conn);
  // Registrations let in as the first account count only while no other
  // account has been confirmed: of several, the first to confirm wins.
  if (!a->confirmed && a->admission == kAdmittedFirst && any_confirmed_account(conn)) {
    throw Refusal{403, kErrNotInvited};
  }
  // The factor confirmed is the one whose code was checked: a recovery or
  // registration since then has put another in its place.
  {
    auto cur = conn.prepare("SELECT totp_pending FROM accounts WHERE id = ?1");
    cur.bind(a->id);
    std::optional<std::string> pending;
    if (cur.step()) {
      if (auto stored = cur.opt_text(0)) pending = open_secret(ctx.keys, email, *stored);
    }
    while (cur.step()) {
    }
    if (pending != a->totp_pending) throw Refusal{409, "o autenticador mudou; leia o QR novo"};
  }
  // A confirmed account confirming a new factor ends a recovery: whatever
  // got in with the lost factor (or since the recovery began) is out.
  if (a->confirmed) end_account_access(conn, a->id);
  // The confirming code is spent, and grants the one login that follows.
  conn.prepare(
          "UPDATE accounts SET totp_secret = totp_pending, totp_pending = NULL, confirmed = 1, failures = 0, "
          "locked_until = 0, secret_failures = 0, secret_locked_until = 0, totp_last_step = ?2, "
          "totp_followup_step = ?2 WHERE id = ?1")
      .bind(a->id, *step)
      .run();
  auto codes = issue_recovery_codes(ctx, conn, a->id);
  conn.prepare("DELETE FROM admissions WHERE email = ?1").bind(email).run();
  tx.commit();
  attempt_succeeded(ctx, conn, at);
  return ok_reply({{"recovery_codes", codes}});
}

Reply auth_login(Context& ctx, const httplib::Request& req) {
  Json body = body_object(req);
  std::string email = normalize_email(string_field(body, "email"));
  std::string password = string_field(body, "password");
  std::string code = trim(string_field(body, "code"));
  std::string source = client_address(ctx, req);
  Conn conn = ctx.db.acquire();
  auto a = confirmed_account(ctx, conn, email);
  Attempt at = begin_attempt(ctx, conn, source, id_of(a), Hold::password);
  if (!check_password(ctx, a, password)) refuse_attempt(at, 401, kErrLogin);
  second_part(ctx, conn, at);
  if (!spend_totp(ctx, conn, *a, code, CodeUse::login)) refuse_attempt(at, 401, kErrLogin);
  attempt_succeeded(ctx, conn, at);
  return ok_reply({{"token", issue_signin_token(ctx, conn, a->id)}});
}

Reply auth_recover(Context& ctx, const httplib::Request& req) {
  Json body = body_object(req);
  std::string email = normalize_email(string_field(body, "email"));
  std::string password = string_field(body, "password");
  std::string code = trim(string_field(body, "code"));
  std::string source = client_address(ctx, req);
  Conn conn = ctx.db.acquire();
  auto a = confirmed_account(ctx, conn, email);
  Attempt at = begin_attempt(ctx, conn, source, id_of(a), Hold::password);
  if (!check_password(ctx, a, password)) refuse_attempt(at, 401, kErrRecover);
  second_part(ctx, conn, at);
  std::string secret = totp_new_secret();
  {
    Tx tx(conn);
    if (!consume_recovery_code(ctx, conn, a->id, code)) {
      tx.commit();
      refuse_attempt(at, 401, kErrRecover);
    }
    // The devices and sign-in tokens go now; the old factor stays in force
    // (for a login) until the new one is confirmed, which ends them again.
    end_account_access(conn, a->id);
    conn.prepare("UPDATE accounts SET totp_pending = ?2 WHERE id = ?1")
        .bind(a->id, seal_secret(ctx.keys, email, secret))
        .run();
    tx.commit();
  }
  attempt_succeeded(ctx, conn, at);
  return ok_reply({{"totp_uri", totp_uri(ctx.settings.issuer, email, secret)}, {"totp_secret", secret}});
}

Reply auth_reset_password(Context& ctx, const httplib::Request& req) {
  Json body = body_object(req);
  std::string email = normalize_email(string_field(body, "email"));
  std::string code = trim(string_field(body, "code"));
  std::string password = string_field(body, "password");
  check_new_password(password);
  std::string source = client_address(ctx, req);
  Conn conn = ctx.db.acquire();
  auto a = confirmed_account(ctx, conn, email);
  Attempt at = begin_attempt(ctx, conn, source, id_of(a));
  if (!a || !spend_totp(ctx, conn, *a, code, CodeUse::grants_login)) refuse_attempt(at, 401, kErrCode);
  std::string hash = hash_password(ctx, password);
  Tx tx(conn);
  conn.prepare("UPDATE accounts SET password_hash = ?2 WHERE id = ?1").bind(a->id, hash).run();
  // Every device and sign-in token of the old password is ended; the page
  // pairs its own device again with the login the reset grants.
  end_account_access(conn, a->id);
  tx.commit();
  attempt_succeeded(ctx, conn, at);
  return ok_reply();
}

Reply auth_regen_codes(Context& ctx, const httplib::Request& req) {
  Json body = body_object(req);
  std::string email = normalize_email(string_field(body, "email"));
  std::string code = trim(string_field(body, "code"));
  std::string source = client_address(ctx, req);
  Conn conn = ctx.db.acquire();
  auto a = confirmed_account(ctx, conn, email);
  Attempt at = begin_attempt(ctx, conn, source, id_of(a));
  if (!a || !spend_totp(ctx, conn, *a, code, CodeUse::plain)) refuse_attempt(at, 401, kErrCode);
  Tx tx(conn);
  auto codes = issue_recovery_codes(ctx, conn, a->id);
  tx.commit();
  attempt_succeeded(ctx, conn, at);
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
  auto a = find_account(ctx, conn, email);
  if (!a || !a->confirmed) {
    throw Refusal{403, "nenhuma conta Tovara com este e-mail do Google; crie a conta primeiro"};
  }
  // Whoever registered an address is not shown to hold it: Google enters
  // only an account linked to Google sign-in under its address. A device of
  // this very account signing in with Google under that address links it
  // (the request shows both to be one holder's).
  if (!a->google_linked) {
    bool own_device = !bearer_token(req).empty() && require_device(ctx, conn, req).account_id == a->id;
    if (!own_device) throw Refusal{403, kErrNotLinked};
    conn.prepare("UPDATE accounts SET google_linked = 1 WHERE id = ?1").bind(a->id).run();
  }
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
