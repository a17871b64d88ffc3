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
  std::int64_t locked_until = 0;
};

std::optional<Account> find_account(Conn& conn, const std::string& email);

// Whether `email` may create an account without a sign-up code: it is the
// first account of the service, or the address has an unconfirmed
// registration, was admitted through an invitation link, or is invited to a
// space.
bool may_register(Conn& conn, const std::string& email);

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
