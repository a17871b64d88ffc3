// What every route shares: the JSON reply, refusals, reading the request
// body and its fields, the caller's device, and the service's context.
#pragma once

#include <httplib.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/mutex.h"
#include "db.h"
#include "settings.h"

namespace tovara::service {

using Json = nlohmann::json;

// Texts of refusals shared by several routes.
inline constexpr const char* kErrUnauthorized = "dispositivo não autorizado";
inline constexpr const char* kErrBadJson = "corpo da requisição não é um objeto JSON";
inline constexpr const char* kErrSpaceNotFound = "espaço não encontrado";
inline constexpr const char* kErrInternal = "erro interno do serviço";
inline constexpr const char* kErrBadEmail = "e-mail inválido";

// A refusal thrown inside a route: becomes {"ok":false,"error":...} with
// the status. `extra` members are merged into the reply (for example
// "held_by" of a refused claim).
struct Refusal {
  int status;
  std::string error;
  Json extra = Json::object();
};

struct Reply {
  Reply() = default;
  Reply(int status_code, Json members) : status(status_code), body(std::move(members)) {}

  int status = 200;
  Json body;
  // A body already written as JSON text (the busiest routes), sent instead of `body`.
  std::string raw;
};

// Appends `text` as a JSON string, byte for byte as Json::dump writes it.
void append_json_string(std::string& out, std::string_view text);

inline Reply ok_reply(Json members = Json::object()) {
  members["ok"] = true;
  return {200, std::move(members)};
}

struct ServerKeys;
class SourceThrottle;

// Replies kept while the database has not changed (Db::generation), each
// until a time of its own: the status list, which every device asks for
// every few seconds. In shards, so the workers seldom wait for each other.
class ReplyCache {
 public:
  // The reply kept under `key` for this generation, while `now` is before
  // its end; `account` gets the account it was kept for.
  std::optional<std::string> find(const std::string& key, std::uint64_t generation, std::int64_t now,
                                  std::int64_t* account = nullptr);
  // Keeps a reply read in `generation` (taken before the read) until `until`.
  void keep(const std::string& key, std::uint64_t generation, std::int64_t until, const std::string& body,
            std::int64_t account = 0);

 private:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kMaxShardBytes = 2u << 20;  // 32 MiB in all
  static constexpr std::size_t kMaxBody = 256 * 1024;
  struct Entry {
    std::uint64_t generation;
    std::int64_t until;
    std::string body;
    std::int64_t account = 0;
  };
  struct Shard {
    Mutex mu;
    std::unordered_map<std::string, Entry> entries GUARDED_BY(mu);
    std::size_t bytes GUARDED_BY(mu) = 0;
  };
  Shard& shard_of(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }
  std::array<Shard, kShards> shards_;
};

// The devices whose status list was long (a megabyte) when last made: the
// next one is made on a lane of a few threads of its own, so that many
// asked at once never take the memory of every worker. At most kMax kept.
class LongReplies {
 public:
  bool contains(const std::string& key) EXCLUDES(mu_);
  void note(const std::string& key, bool is_long) EXCLUDES(mu_);
  // Whether any is kept (asked without the lock, before every status list).
  bool any() const { return count_.load(std::memory_order_relaxed) > 0; }

 private:
  static constexpr std::size_t kMax = 4096;
  std::atomic<std::size_t> count_{0};
  Mutex mu_;
  std::unordered_set<std::string> keys_ GUARDED_BY(mu_);
};

// The service: settings, database, clock, the key of its stored secrets
// and the per-address limits.
struct Context {
  const Settings& settings;
  Db& db;
  std::string public_url;  // base of invitation links, without trailing "/"
  std::function<std::int64_t()> now;
  const ServerKeys& keys;
  SourceThrottle& sources;
  std::string dummy_hash;  // checked for unknown e-mails, so they cost what known ones do
  std::shared_ptr<ReplyCache> status_replies = std::make_shared<ReplyCache>();
  std::shared_ptr<LongReplies> long_status = std::make_shared<LongReplies>();
};

// The device whose token authorised a request.
struct Caller {
  std::string device_id;
  std::string device_name;
  std::int64_t account_id = 0;
  std::string email;
};

// The request body as a JSON object; refuses anything else.
Json body_object(const httplib::Request& req);

// A member that must be a string (valid UTF-8); refuses when missing or of another type.
std::string string_field(const Json& body, const char* key);
// A member that may be missing (then `fallback`) but must be a string when present.
std::string string_field_or(const Json& body, const char* key, const std::string& fallback);
bool bool_field_or(const Json& body, const char* key, bool fallback);
std::int64_t int_field(const Json& body, const char* key);

// Trims and lower-cases an e-mail address; refuses one that cannot be an address.
std::string normalize_email(const std::string& typed);
// Trims the blanks (ASCII white space) at both ends.
std::string trim(const std::string& text);
// Number of characters (code points) of valid UTF-8.
std::size_t utf8_length(std::string_view text);
bool has_control_chars(std::string_view text);

// "Authorization: Bearer <token>" of the request, or "".
std::string bearer_token(const httplib::Request& req);

// The device of the bearer token; refuses with 401 when there is none.
// What the reply leaves waiting for a slow reader is counted for its
// account (charge_replies_to).
Caller require_device(Context& ctx, Conn& conn, const httplib::Request& req);

// Counts what the reply being made leaves waiting for its reader for this
// account, besides its address: when the replies waiting are too many, the
// account or address that holds the most loses them first.
void charge_replies_to(std::int64_t account_id);

}  // namespace tovara::service
