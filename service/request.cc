/*
 * Holds the helpers every route shares: reading a JSON body and its typed fields, text checks,
 * finding the device behind a bearer token, and two caches. Each failed check throws a Refusal
 * carrying its HTTP status, so routes read fields one after another without testing returns.
 * require_device chains bearer_token, a database lookup by the token's SHA-256 and
 * charge_replies_to. ReplyCache spreads keys over shards, each with its own mutex and byte total;
 * LongReplies mirrors its set's size in an atomic so any() can be read without the lock.
 */
#include "request.h"

#include "common/json_escape.h"
#include "common/utf8.h"
#include "crypto.h"
#include "http_server.h"

namespace tovara::service {

// UTF-8 is checked before parsing; the parse is told not to throw and marks bad text as discarded
// instead, and arrays or scalars are refused as well.
Json body_object(const httplib::Request& req) {
  if (!common::is_valid_utf8(req.body)) throw Refusal{400, kErrBadJson};
  Json doc = Json::parse(req.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw Refusal{400, kErrBadJson};
  return doc;
}

std::string string_field(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) throw Refusal{400, std::string("campo ausente ou inválido: ") + key};
  return it->get<std::string>();
}

std::string string_field_or(const Json& body, const char* key, const std::string& fallback) {
  auto it = body.find(key);
  if (it == body.end()) return fallback;
  if (!it->is_string()) throw Refusal{400, std::string("campo inválido: ") + key};
  return it->get<std::string>();
}

bool bool_field_or(const Json& body, const char* key, bool fallback) {
  auto it = body.find(key);
  if (it == body.end()) return fallback;
  if (!it->is_boolean()) throw Refusal{400, std::string("campo inválido: ") + key};
  return it->get<bool>();
}

std::int64_t int_field(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !(it->is_number_integer() || it->is_number_unsigned())) {
    throw Refusal{400, std::string("campo ausente ou inválido: ") + key};
  }
  // An unsigned value above INT64_MAX is refused, since get<std::int64_t> would otherwise turn
  // 18446744073709551615 into a negative number.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    throw Refusal{400, std::string("campo inválido: ") + key};
  }
  return it->get<std::int64_t>();
}

std::string trim(const std::string& text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string normalize_email(const std::string& typed) {
  std::string e = trim(typed);
  for (char& c : e) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto at = e.find('@');
  if (e.size() > 254 || at == std::string::npos || at == 0 || at + 1 >= e.size() ||
      e.find('@', at + 1) != std::string::npos) {
    throw Refusal{400, kErrBadEmail};
  }
  // Spaces, control bytes and the listed punctuation are refused; bytes of 0x80 and above pass.
  for (unsigned char c : e) {
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"' || c == '\\' || c == '/') {
      throw Refusal{400, kErrBadEmail};
    }
  }
  return e;
}

void append_json_string(std::string& out, std::string_view text) {
  // The JSON library replaces each invalid sequence, not each byte.
  common::append_json_string(out, text, common::InvalidUtf8::kEachSequence, common::BeyondAscii::kAsUtf8);
}

// Counts every byte that is not a continuation byte (10xxxxxx): "é" is two bytes and counts once.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

bool has_control_chars(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string bearer_token(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  static constexpr std::string_view prefix = "Bearer ";
  // A header of exactly "Bearer " or shorter yields "", as does any other scheme; the prefix is
  // compared without regard to case.
  if (h.size() <= prefix.size()) return "";
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = h[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return "";
  }
  return trim(h.substr(prefix.size()));
}

Caller require_device(Context& ctx, Conn& conn, const httplib::Request& req) {
  std::string token = bearer_token(req);
  if (token.empty()) throw Refusal{401, kErrUnauthorized};
  auto st = conn.prepare(
      "SELECT d.id, d.name, a.id, a.email FROM devices d JOIN accounts a ON a.id = d.account_id "
      "WHERE d.token_hash = ?1");
  // Only the token's hash is looked up, matched against devices.token_hash.
  st.bind(sha256_hex(token));
  if (!st.step()) throw Refusal{401, kErrUnauthorized};
  Caller me{st.text(0), st.text(1), st.integer(2), st.text(3)};
  charge_replies_to(me.account_id);
  return me;
}

std::optional<std::string> ReplyCache::find(const std::string& key, std::uint64_t generation, std::int64_t now,
                                            std::int64_t* account) {
  Shard& s = shard_of(key);
  MutexLock lock(s.mu);
  auto it = s.entries.find(key);
  // A reply kept under an older generation, or with now equal to or past until, counts as a miss.
  if (it == s.entries.end() || it->second.generation != generation || now >= it->second.until) return std::nullopt;
  if (account) *account = it->second.account;
  return it->second.body;
}

void ReplyCache::keep(const std::string& key, std::uint64_t generation, std::int64_t until, const std::string& body,
                      std::int64_t account) {
  if (body.size() > kMaxBody) return;
  Shard& s = shard_of(key);
  MutexLock lock(s.mu);
  auto [it, added] = s.entries.try_emplace(key);
  // A replaced entry's old key and body sizes come off first, so bytes stays the sum of what the
  // shard holds.
  if (!added) s.bytes -= it->first.size() + it->second.body.size();
  it->second = {generation, until, body, account};
  s.bytes += key.size() + body.size();
  // Full: everything goes (kept replies are cheap to make again), this one stays.
  if (s.bytes > kMaxShardBytes) {
    Entry mine = std::move(it->second);
    s.entries.clear();
    s.entries.emplace(key, std::move(mine));
    s.bytes = key.size() + body.size();
  }
}

bool LongReplies::contains(const std::string& key) {
  MutexLock lock(mu_);
  return keys_.count(key) > 0;
}

void LongReplies::note(const std::string& key, bool is_long) {
  MutexLock lock(mu_);
  // A short reply removes the key; at kMax keys the whole set is emptied before the insert. count_
  // is updated under the lock for any().
  if (!is_long) {
    keys_.erase(key);
  } else {
    if (keys_.size() >= kMax) keys_.clear();
    keys_.insert(key);
  }
  count_ = keys_.size();
}

// The charge key is "account " plus the id, for example "account 42".
void charge_replies_to(std::int64_t account_id) { HttpServer::charge_to("account " + std::to_string(account_id)); }

}  // namespace tovara::service
