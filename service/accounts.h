// Accounts as the service keeps them: lookup by e-mail, who may register,
// the limits on guessing, second-factor codes spent once, sign-in tokens
// and recovery codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request.h"

namespace tovara::service {

inline constexpr int kRecoveryCodeCount = 10;

struct Account {
  std::int64_t id = 0;
  std::string email;
  std::string name;
  std::string password_hash;
  std::optional<std::string> totp_secret;   // the confirmed second factor (base32, opened)
  std::optional<std::string> totp_pending;  // a factor waiting for its first code
  bool confirmed = false;
  std::string admission;
  std::int64_t created_at = 0;
  // Google sign-in under the account's address enters it: a device of the
  // account signed in with Google under that address (the account's holder
  // showed both to be hers).
  bool google_linked = false;
};

// The account of an e-mail, its second-factor secrets opened with the
// service's key.
std::optional<Account> find_account(Context& ctx, Conn& conn, const std::string& email);

// How a registration was admitted: as the service's first account (while
// no account is confirmed), by an invitation link that admitted the e-mail,
// or by a sign-up code issued for it with a space invitation.
inline constexpr const char* kAdmittedFirst = "first";
inline constexpr const char* kAdmittedInvite = "invite";
inline constexpr const char* kAdmittedCode = "code";

// How `email` may create an account without a sign-up code, or nullopt
// when it may not: no account is confirmed yet ("first"), or an invitation
// link admitted the address ("invite"). An invitation to a space alone
// admits nobody: its sign-up code does.
std::optional<std::string> registration_admission(Conn& conn, const std::string& email);

// Whether a sign-up code was issued for `email`, is unused and unexpired.
bool signup_code_valid(Context& ctx, Conn& conn, const std::string& email, const std::string& typed);
// Uses the code up for the registration `account_id`; false when another
// registration used it first.
bool spend_signup_code(Context& ctx, Conn& conn, const std::string& email, const std::string& typed,
                       std::int64_t account_id);
// The stored form of a new sign-up code.
std::string signup_code_digest(Context& ctx, const std::string& raw);

// Whether any account has confirmed its second factor.
bool any_confirmed_account(Conn& conn);

// The address a request comes from. A peer on the Unix socket or at a
// --trusted-proxy address is a proxy: the client is the last entry of the
// X-Forwarded-For list it sends (the one it added; earlier ones are the
// client's own word). Anyone else is the address it connects from, whatever
// it sends.
std::string client_address(const Settings& settings, const std::string& peer, std::string_view forwarded_for);
std::string client_address(const Context& ctx, const httplib::Request& req);

// Ends every way into the account that was opened before: its devices'
// tokens (and their edit locks) and its unspent sign-in tokens. A reset of
// the password or of the second factor does this, so that whoever got in
// with what was lost is out.
void end_account_access(Conn& conn, std::int64_t account_id);

// Limits on guessing at an account (the addresses' own are SourceThrottle's).
// Every failed attempt at the account counts, before it is judged, on its
// guess count; from `--max-failures` on, the account waits 1 s, 2 s, ...
// 60 s, and while it waits:
//  - an attempt with a code alone (reset, new codes, confirmation) is
//    refused (429) without being judged or counted for the account;
//  - an attempt that starts with the password (login, recovery) is still
//    judged, so that the owner gets in however often strangers guess, but a
//    failure is answered 429 like a refusal: what the replies tell while an
//    account is under attack is only whether an attempt got in.
// An attempt whose password was right counts besides on the account's
// second count before its code is judged (second_part()): past the free
// failures, its wait holds every attempt whose password is right, so
// someone who has the password guesses codes no faster than a few a
// minute. That wait is never longer than the guess count's.
// An address the account was signed into from lately is held by neither
// wait (its own limit still applies).
enum class Hold { code, password };

struct Attempt {
  std::string source;
  std::optional<std::int64_t> account;
  bool known = false;           // the account was signed into from this address lately
  bool account_waited = false;  // the account was waiting when it came: a failure is answered 429
};

// Counts an attempt at a password or code: for the address (refused, 429,
// while it waits) and, when given, the account (see above).
Attempt begin_attempt(Context& ctx, Conn& conn, const std::string& source, std::optional<std::int64_t> account_id,
                      Hold hold = Hold::code);
// The attempt's password was right: counts its second part (the code) for
// the account before it is judged; refuses (429) while that count waits.
void second_part(Context& ctx, Conn& conn, const Attempt& attempt);
// Refuses a failed attempt: with `status` and `error`, or 429 when the
// account was waiting.
[[noreturn]] void refuse_attempt(const Attempt& attempt, int status, const char* error);
// The attempt was right: the account starts again from nothing, the
// address gets one attempt back and is remembered for the account.
void attempt_succeeded(Context& ctx, Conn& conn, const Attempt& attempt);

// Whether `account` was signed into from `source` (its /64 for IPv6) in the
// last kKnownSourceSeconds; the account's last kKnownSourcesPerAccount are kept.
bool known_source(Conn& conn, const std::string& source, std::int64_t account, std::int64_t now);
void remember_source(Conn& conn, const std::string& source, std::int64_t account, std::int64_t now);

// When a second-factor code was typed: the arrival of the request (a
// request may wait its turn for a password hash for a while).
std::int64_t code_time(Context& ctx);

// Second-factor codes are spent once. Reset and confirmation grant the one
// follow-up login that the page makes with the same code; every other reuse
// of a step already used for the account is refused.
enum class CodeUse { login, grants_login, plain };
// Verifies `typed` against the confirmed factor and spends its step.
bool spend_totp(Context& ctx, Conn& conn, const Account& a, const std::string& typed, CodeUse use);
// The step of `typed` for the pending factor (nullopt: wrong code).
std::optional<std::int64_t> pending_totp_step(Context& ctx, const Account& a, const std::string& typed);

// A new single-use sign-in token for pairing (only its digest is stored).
std::string issue_signin_token(Context& ctx, Conn& conn, std::int64_t account_id);

// Replaces the account's recovery codes; gives the new codes as typed ("XXXX-XXXX").
std::vector<std::string> issue_recovery_codes(Context& ctx, Conn& conn, std::int64_t account_id);

// Uses up one recovery code; false when it is not one of the account's.
bool consume_recovery_code(Context& ctx, Conn& conn, std::int64_t account_id, const std::string& typed);

// Password hashing and checking; an unknown account is checked against a
// dummy hash so it takes as long. They run only on the hashing routes'
// threads (`--max-hashes` of them, server.cc), which is what bounds how
// many hashes run at once.
std::string hash_password(Context& ctx, const std::string& password);
bool check_password(Context& ctx, const std::optional<Account>& a, const std::string& password);

// Seals the second-factor secrets and keys the code digests of a database
// written before the service had its key (schema version 1).
void upgrade_stored_secrets(Context& ctx, Conn& conn);

}  // namespace tovara::service
