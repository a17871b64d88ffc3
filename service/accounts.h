// Accounts as the service keeps them: lookup by e-mail, who may register,
// the per-account limit on failed attempts, sign-in tokens and recovery
// codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "request.h"

namespace tovara::service {

inline constexpr const char* kErrLocked = "muitas tentativas erradas; tente de novo em alguns minutos";
inline constexpr int kRecoveryCodeCount = 10;

struct Account {
  std::int64_t id = 0;
  std::string email;
  std::string name;
  std::string password_hash;
  std::optional<std::string> totp_secret;   // the confirmed second factor
  std::optional<std::string> totp_pending;  // a factor waiting for its first code
  bool confirmed = false;
  std::string admission;
  std::int64_t locked_until = 0;
};

std::optional<Account> find_account(Conn& conn, const std::string& email);

// How a registration was admitted: as the service's first account (while
// no account is confirmed), by an invitation (link or space), or by a
// sign-up code.
inline constexpr const char* kAdmittedFirst = "first";
inline constexpr const char* kAdmittedInvite = "invite";
inline constexpr const char* kAdmittedCode = "code";

// How `email` may create an account without a new sign-up code, or nullopt
// when it may not: no account is confirmed yet ("first"), the address was
// admitted through an invitation link or is invited to a space ("invite"),
// or its unconfirmed registration already spent a sign-up code ("code").
std::optional<std::string> registration_admission(Conn& conn, const std::string& email);

// Whether any account has confirmed its second factor.
bool any_confirmed_account(Conn& conn);

// Refuses (429) while the account is locked after too many failures.
void refuse_if_locked(Context& ctx, const Account& a);
// Counts one failed password or code; locks the account at the limit.
void note_failure(Context& ctx, Conn& conn, std::int64_t account_id);
void note_success(Conn& conn, std::int64_t account_id);

// A new single-use sign-in token for pairing (only its digest is stored).
std::string issue_signin_token(Context& ctx, Conn& conn, std::int64_t account_id);

// Replaces the account's recovery codes; gives the new codes as typed ("XXXX-XXXX").
std::vector<std::string> issue_recovery_codes(Conn& conn, std::int64_t account_id);

// Uses up one recovery code; false when it is not one of the account's.
bool consume_recovery_code(Conn& conn, std::int64_t account_id, const std::string& typed);

}  // namespace tovara::service
