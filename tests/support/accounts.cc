/*
 * Builds test accounts, paired devices and spaces by driving the control service's HTTP endpoints
 * in the order a person would: register and confirm the second factor, sign in for a token, pair a
 * device, then create and share spaces. Each request goes through post_ok, so any refused step
 * throws with the service's reply text. TestAccount carries the second-factor bookkeeping
 * (last_step, followup) that register_account, fresh_code and sign_in read and update, so a code
 * the service has already taken is not sent again.
 */
#include "support/accounts.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "support/http.h"
#include "support/totp.h"

namespace tovara::test {

namespace {

// Joins the pairs in the given order as a JSON object of string members, quoting keys and values
// with json_quote; an empty list gives "{}", and a repeated key is written twice rather than
// merged.
std::string obj(std::initializer_list<std::pair<const char*, std::string>> string_members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : string_members) {
    if (!first) out += ",";
    first = false;
    out += json_quote(k) + ":" + json_quote(v);
  }
  return out + "}";
}

// Status 0 counts as a refusal, and so does a reply whose "ok" is anything but true, including a
// missing "ok"; the path is only used to build the URL and the message.
HttpReply post_ok(const ControlService& svc, const std::string& path, const std::string& body,
                  const std::string& bearer = "") {
  HttpReply r = http_post_json(svc.url(path), body, bearer);
  if (r.status == 0 || json_bool(r.body, "ok") != true) {
    throw std::runtime_error("POST " + path + " refused (status " + std::to_string(r.status) + "): " + r.body);
  }
  return r;
}

// Pulls a required string member from a reply; its absence throws and quotes the whole body.
std::string string_field(const HttpReply& r, const std::string& path, const std::string& key) {
  auto v = json_string(r.body, key);
  if (!v) throw std::runtime_error("POST " + path + ": reply without " + key + ": " + r.body);
  return *v;
}

}  // namespace

TestAccount register_account(const ControlService& svc, const std::string& email, const std::string& password,
                             const std::string& invite_code, const std::string& name) {
  TestAccount account;
  account.email = email;
  account.password = password;
  HttpReply reg = post_ok(svc, "/auth/register",
                          obj({{"email", email}, {"password", password}, {"name", name}, {"code", invite_code}}));
  account.totp_secret = string_field(reg, "/auth/register", "totp_secret");
  // The confirming code is made for the current 30-second step, which is saved so that sign_in can
  // reuse it, e.g. time 1000 gives step 33.
  std::int64_t now = std::time(nullptr);
  HttpReply conf =
      post_ok(svc, "/auth/totp-confirm", obj({{"email", email}, {"code", totp_code(account.totp_secret, now)}}));
  account.last_step = now / 30;
  account.followup = true;
  // A reply without recovery_codes leaves the list empty instead of failing.
  account.recovery_codes = json_string_list(conf.body, "recovery_codes").value_or(std::vector<std::string>{});
  return account;
}

void admit_email(const ControlService& svc, const std::string& inviter_device_token, const std::string& email) {
  // A link for one use that lasts a day, created under the inviter's device token.
  HttpReply link = post_ok(svc, "/invites/link", R"({"expires_days":1,"max_uses":1})", inviter_device_token);
  std::string url = string_field(link, "/invites/link", "url");
  // The link's url is a full address rather than a service path, so it is posted directly and only
  // its "ok" is checked.
  HttpReply r = http_post_json(url, obj({{"email", email}}));
  if (json_bool(r.body, "ok") != true) {
    throw std::runtime_error("invitation link " + url + " refused: " + r.body);
  }
}

std::string signup_code(const ControlService& svc, const std::string& inviter_device_token, const std::string& email) {
  // A throwaway shared space exists only to carry the invitation that yields the sign-up code, and
  // it is deleted once the code has been read.
  std::string space = create_space(svc, inviter_device_token, "Convite de " + email, "compartilhado");
  HttpReply invited =
      post_ok(svc, "/spaces/invite", obj({{"email", email}, {"space_id", space}}), inviter_device_token);
  auto code = json_string(invited.body, "account_invite_code");
  if (!code) throw std::runtime_error("no sign-up code for " + email + ": " + invited.body);
  post_ok(svc, "/spaces/delete", obj({{"space_id", space}}), inviter_device_token);
  return *code;
}

TestAccount register_invited_account(const ControlService& svc, const std::string& inviter_device_token,
                                     const std::string& email, const std::string& password) {
  return register_account(svc, email, password, signup_code(svc, inviter_device_token, email));
}

std::string fresh_code(const TestAccount& account) {
  // At least one step past the last one used, and never earlier than the current step: with
  // last_step 33 at step 33 this gives 34, which is accepted at once.
  std::int64_t step = std::max<std::int64_t>(std::time(nullptr) / 30, account.last_step + 1);
  // Codes of the next step are taken too; later ones only once their time is near.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(31);
  // With last_step 34 at step 33 the step is 35, so this waits until step 34 begins; the 31-second
  // deadline covers one full step.
  while ((std::time(nullptr) / 30) + 1 < step && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  account.last_step = step;
  account.followup = false;
  // The code is computed for the first second of the chosen step.
  return totp_code(account.totp_secret, step * 30);
}

std::string sign_in(const ControlService& svc, const TestAccount& account) {
  std::string code;
  // Straight after registration the confirming code may be used once more while the clock is no
  // more than one step past it; after that, or once used, a fresh step is needed.
  if (account.followup && std::time(nullptr) / 30 <= account.last_step + 1) {
    code = totp_code(account.totp_secret, account.last_step * 30);
    account.followup = false;
  } else {
    code = fresh_code(account);
  }
  HttpReply r =
      post_ok(svc, "/auth/login", obj({{"email", account.email}, {"password", account.password}, {"code", code}}));
  return string_field(r, "/auth/login", "token");
}

TestDevice pair_with_token(const ControlService& svc, const std::string& signin_token, const std::string& device_name) {
  HttpReply r = post_ok(svc, "/devices/pair", obj({{"name", device_name}}), signin_token);
  TestDevice d;
  d.device_token = string_field(r, "/devices/pair", "device_token");
  // Only the device token is required; a missing device_id or person becomes an empty string.
  d.device_id = json_string(r.body, "device_id").value_or("");
  d.person = json_string(r.body, "person").value_or("");
  return d;
}

TestDevice pair_device(const ControlService& svc, const TestAccount& account, const std::string& device_name) {
  return pair_with_token(svc, sign_in(svc, account), device_name);
}

std::string create_space(const ControlService& svc, const std::string& device_token, const TestSpace& space) {
  // Built with nlohmann::json because this body has a bool and an array, which obj cannot write.
  nlohmann::json body = {
      {"backend_kind", space.backend_kind},         {"encrypted", space.encrypted}, {"folders", space.folders},
      {"gdrive_folder_id", space.gdrive_folder_id}, {"kind", space.kind},           {"name", space.name}};
  HttpReply r = post_ok(svc, "/spaces/create", body.dump(), device_token);
  // Parsing without exceptions, so malformed JSON shows up as a discarded value and takes the same
  // error path as a missing or non-string space.id.
  auto reply = nlohmann::json::parse(r.body, nullptr, false);
  if (reply.is_discarded() || !reply.contains("space") || !reply["space"].is_object() ||
      !reply["space"].contains("id") || !reply["space"]["id"].is_string()) {
    throw std::runtime_error("POST /spaces/create: reply without space id: " + r.body);
  }
  return reply["space"]["id"].get<std::string>();
}

std::string create_space(const ControlService& svc, const std::string& device_token, const std::string& name,
                         const std::string& kind) {
  TestSpace space;
  space.name = name;
  space.kind = kind;
  return create_space(svc, device_token, space);
}

void claim_a_megabyte_of_locks(const ControlService& svc, const std::string& device_token,
                               const std::vector<std::string>& spaces) {
  for (std::size_t i = 0; i < 1000; ++i) {
    // Each product is the space id, "::", 950 'x' and the index, which keeps products distinct;
    // spaces are used in turn, so two spaces get 500 claims each.
    const std::string product = spaces[i % spaces.size()] + "::" + std::string(950, 'x') + std::to_string(i);
    post_ok(svc, "/claim", obj({{"product", product}}), device_token);
  }
}

TestDevice device_with_a_megabyte_status(ControlService& svc) {
  // The first account of the service, so it registers without an invitation.
  TestDevice pc = pair_device(svc, register_account(svc, "a@exemplo.com"));
  claim_a_megabyte_of_locks(svc, pc.device_token,
                            {create_space(svc, pc.device_token, "Grande", "pessoal"),
                             create_space(svc, pc.device_token, "Grande 2", "pessoal")});
  return pc;
}

void share_space(const ControlService& svc, const std::string& owner_device_token, const std::string& space_id,
                 const std::string& invitee_email, const std::string& invitee_device_token) {
  // The invitation must exist before the invitee's device can accept it.
  post_ok(svc, "/spaces/invite", obj({{"email", invitee_email}, {"space_id", space_id}}), owner_device_token);
  post_ok(svc, "/spaces/accept", obj({{"space_id", space_id}}), invitee_device_token);
}

}  // namespace tovara::test
