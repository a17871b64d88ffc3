// Accounts and devices at the control service, made end to end the way the
// page and the program make them: register, confirm the second factor, log
// in for a sign-in token, pair a device for a device token.
// Every helper throws std::runtime_error with the service's reply when a
// step is refused.
#pragma once

#include <string>
#include <vector>

#include "support/control_service.h"

namespace tovara::test {

inline constexpr const char* kTestPassword = "senha-de-teste-123";

struct TestAccount {
  std::string email;
  std::string password;
  std::string totp_secret;                  // base32, for totp_code()
  std::vector<std::string> recovery_codes;  // as issued at confirmation
  // The service takes each second-factor step once (the confirming code once
  // more, for the login that follows it): the last step used, and whether
  // that follow-up login is still to come.
  mutable std::int64_t last_step = -1;
  mutable bool followup = false;
};

// A second-factor code of the account that the service has not seen yet
// (the current step or the next); waits, at most one step, for a fresh
// step when both are used.
std::string fresh_code(const TestAccount& account);

struct TestDevice {
  std::string device_token;  // bearer for every device request
  std::string device_id;
  std::string person;  // the account's e-mail
};

// Registers and confirms an account. The first account of a service needs
// no invitation; later ones need invite_code or an e-mail already admitted
// (see admit_email).
TestAccount register_account(const ControlService& svc, const std::string& email,
                             const std::string& password = kTestPassword, const std::string& invite_code = "",
                             const std::string& name = "Pessoa de Teste");

// Admits an e-mail for registration through an invitation link created by
// the device of an existing account.
void admit_email(const ControlService& svc, const std::string& inviter_device_token, const std::string& email);

// A sign-up code for `email` from an invitation of the inviter's (to a space
// made for it and deleted again, so that no invitation is left): it
// registers that address, once, while no account holds it.
std::string signup_code(const ControlService& svc, const std::string& inviter_device_token, const std::string& email);

// register_account with a signup_code().
TestAccount register_invited_account(const ControlService& svc, const std::string& inviter_device_token,
                                     const std::string& email, const std::string& password = kTestPassword);

// POST /auth/login with the current second-factor code: the sign-in token.
std::string sign_in(const ControlService& svc, const TestAccount& account);

// POST /devices/pair with a sign-in token.
TestDevice pair_with_token(const ControlService& svc, const std::string& signin_token,
                           const std::string& device_name = "PC de teste");

// sign_in + pair_with_token.
TestDevice pair_device(const ControlService& svc, const TestAccount& account,
                       const std::string& device_name = "PC de teste");

struct TestSpace {
  std::string name;
  std::string kind = "pessoal";  // or "compartilhado"
  std::string backend_kind = "nas";
  bool encrypted = false;
  std::vector<std::string> folders;
  std::string gdrive_folder_id;
};

// POST /spaces/create; gives the new space's id.
std::string create_space(const ControlService& svc, const std::string& device_token, const TestSpace& space);
// The same for a space given by name and kind, on a NAS, not encrypted.
std::string create_space(const ControlService& svc, const std::string& device_token, const std::string& name,
                         const std::string& kind = "pessoal");

// 1,000 claims of about a kilobyte each, spread over the spaces (a person
// holds 500 locks of a space at most, so two or more): a status list of more
// than a megabyte. Throws on a refused claim.
void claim_a_megabyte_of_locks(const ControlService& svc, const std::string& device_token,
                               const std::vector<std::string>& spaces);

// A new account's device with two personal spaces of its own and, through
// claim_a_megabyte_of_locks, a status list of more than a megabyte.
TestDevice device_with_a_megabyte_status(ControlService& svc);

// The owner invites the account's e-mail to the space, and the invitee's
// device accepts.
void share_space(const ControlService& svc, const std::string& owner_device_token, const std::string& space_id,
                 const std::string& invitee_email, const std::string& invitee_device_token);

}  // namespace tovara::test
