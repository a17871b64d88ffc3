#include "db.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace tovara::service {

namespace {

constexpr int kBusyTimeoutMs = 10000;
// The service's statements are a few dozen fixed texts; the bound only
// guards against texts built at run time.
constexpr std::size_t kMaxKeptStatements = 256;
// 2: second-factor secrets sealed with the service's key, codes kept as
// keyed digests, each second-factor step spent once.
// 3: the count of attempts that had the password right, the addresses each
// account was signed into from and the per-address counts kept across a
// restart, whether an account's e-mail was proven.
// 4: an address is its first account's, whatever a code says: what was
// "proven" goes, and only a Google sign-in linked from a device of the
// account enters it with Google; an invitation made to an address without
// an account reaches the account registered with a code of its inviter's;
// the recent registrations per address.
constexpr int kAutoCheckpointPages = 1000;

// Accounts, their second factor and recovery codes; sign-in tokens; paired
// devices; spaces with their members and pending invitations; sign-up codes,
// invitation links and the e-mails that a link admitted; edit locks.
// Tokens are kept only as SHA-256 digests, recovery and sign-up codes as
// digests keyed with the service's key, and second-factor secrets sealed
// with it (server_key.h); the spaces' crypt keys are kept as they are, since
// the service hands them to the members' devices.
// The indexes serve the busiest reads, which start from one account: its
// spaces (owned and joined), their locks; and a claim's sweep of expired
// locks. Without them each of those reads every row of its table.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  totp_secret TEXT,
  totp_pending TEXT,
  confirmed INTEGER NOT NULL DEFAULT 0,
  admission TEXT NOT NULL DEFAULT 'invite',
  failures INTEGER NOT NULL DEFAULT 0,
  locked_until INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  totp_last_step INTEGER NOT NULL DEFAULT -1,
  totp_followup_step INTEGER,
  secret_failures INTEGER NOT NULL DEFAULT 0,
  secret_locked_until INTEGER NOT NULL DEFAULT 0,
  google_linked INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS recovery_codes (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  code_hash TEXT NOT NULL,
  PRIMARY KEY (account_id, code_hash)
);
CREATE TABLE IF NOT EXISTS signin_tokens (
  token_hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS spaces (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  backend_kind TEXT NOT NULL,
  encrypted INTEGER NOT NULL,
  folders TEXT NOT NULL,
  gdrive_folder_id TEXT,
  r2_prefix TEXT NOT NULL,
  crypt_key TEXT NOT NULL,
  crypt_salt TEXT,
  owner_id INTEGER NOT NULL REFERENCES accounts(id),
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS members (
  space_id TEXT NOT NULL REFERENCES spaces(id) ON DELETE CASCADE,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  joined_at INTEGER NOT NULL,
  PRIMARY KEY (space_id, account_id)
);
CREATE TABLE IF NOT EXISTS space_invites (
  space_id TEXT NOT NULL REFERENCES spaces(id) ON DELETE CASCADE,
  email TEXT NOT NULL,
  invited_by INTEGER REFERENCES accounts(id) ON DELETE SET NULL,
  created_at INTEGER NOT NULL,
  needs_code INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (space_id, email)
);
CREATE INDEX IF NOT EXISTS space_invites_email ON space_invites(email);
CREATE TABLE IF NOT EXISTS invite_codes (
  code_hash TEXT PRIMARY KEY,
  created_by INTEGER REFERENCES accounts(id) ON DELETE SET NULL,
  email TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  used_at INTEGER,
  used_by INTEGER
);
CREATE TABLE IF NOT EXISTS invite_links (
  token_hash TEXT PRIMARY KEY,
  created_by INTEGER REFERENCES accounts(id) ON DELETE SET NULL,
  max_uses INTEGER NOT NULL,
  uses INTEGER NOT NULL DEFAULT 0,
  expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS admissions (
  email TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS known_sources (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  signed_in_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, source)
);
CREATE TABLE IF NOT EXISTS source_counts (
  source TEXT PRIMARY KEY,
  guess_failures INTEGER NOT NULL,
  guess_wait_until INTEGER NOT NULL,
  lookup_failures INTEGER NOT NULL,
  lookup_wait_until INTEGER NOT NULL,
  last INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS recent_registrations (
  source TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS recent_registrations_source ON recent_registrations(source, at);
CREATE TABLE IF NOT EXISTS locks (
  product TEXT PRIMARY KEY,
  space_id TEXT NOT NULL REFERENCES spaces(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS locks_space ON locks(space_id);
CREATE INDEX IF NOT EXISTS locks_expiry ON locks(expires_at);
CREATE INDEX IF NOT EXISTS spaces_owner ON spaces(owner_id);
CREATE INDEX IF NOT EXISTS members_account ON members(account_id);
CREATE INDEX IF NOT EXISTS locks_device ON locks(device_id);
CREATE INDEX IF NOT EXISTS devices_account ON devices(account_id);
CREATE INDEX IF NOT EXISTS space_invites_by ON space_invites(invited_by);
CREATE INDEX IF NOT EXISTS invite_codes_by ON invite_codes(created_by);
CREATE INDEX IF NOT EXISTS invite_codes_used_by ON invite_codes(used_by);
CREATE INDEX IF NOT EXISTS invite_links_by ON invite_links(created_by);
)sql";

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw DbError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
}

}  // namespace

Stmt::Stmt(DbHandle& h, std::string_view sql) : h_(h), db_(h.db), sql_(sql) {
  // A kept statement is taken out while in use, so the same text prepared
  // again meanwhile (a nested loop) gets a statement of its own.
  if (auto it = h_.kept.find(sql_); it != h_.kept.end()) {
    st_ = it->second;
    h_.kept.erase(it);
    return;
  }
  check(db_,
        sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st_, nullptr),
        "prepare");
}

Stmt::~Stmt() {
  if (!st_) return;
  // Reset ends the statement's read of the database whatever was stepped.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  if (h_.kept.size() < kMaxKeptStatements && h_.kept.emplace(std::move(sql_), st_).second) return;
  sqlite3_finalize(st_);
}

bool Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw DbError(std::string("step: ") + sqlite3_errmsg(db_));
}

std::int64_t Stmt::integer(int col) const { return sqlite3_column_int64(st_, col); }

std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col)))
           : std::string();
}

std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

void Stmt::bind_one(int i, std::string_view v) {
  check(db_, sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT), "bind");
}
void Stmt::bind_one(int i, std::int64_t v) { check(db_, sqlite3_bind_int64(st_, i, v), "bind"); }
void Stmt::bind_one(int i, std::nullptr_t) { check(db_, sqlite3_bind_null(st_, i), "bind"); }
void Stmt::bind_one(int i, const std::optional<std::string>& v) {
  if (v) bind_one(i, std::string_view(*v));
  else bind_one(i, nullptr);
}

Conn::~Conn() {
  if (c_) db_->give_back(c_);
}

void Conn::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(c_->db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DbError(std::string("exec: ") + msg);
  }
}

Mutex& Conn::writer_mutex() { return db_->writer_; }

// BEGIN and COMMIT as kept statements: every write runs them, and
// sqlite3_exec would compile them anew each time.
Tx::Tx(Conn& c) : c_(c), writer_(c.writer_mutex()) {
  writer_.lock();
  try {
    c_.prepare("BEGIN IMMEDIATE").run();
  } catch (...) {
    writer_.unlock();
    throw;
  }
}

Tx::~Tx() {
  if (!done_) {
    sqlite3_exec(c_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    writer_.unlock();
  }
}

void Tx::commit() {
  c_.prepare("COMMIT").run();
  done_ = true;
  writer_.unlock();
}

Db::Db(const std::string& dir, int pool_size) {
  // Only possible before SQLite starts, so done once, before the first
  // connection opens:
  //  - its memory statistics take one process-wide mutex on every
  //    allocation; the service never reads them;
  //  - every page cache, a statement's temporary tables' included, would
  //    start with one allocation for 20 pages that it writes through at
  //    once: fresh memory to fault in and hand back to the system on each
  //    statement that sorts or builds such a table. Pages are allocated one
  //    by one instead, from memory the allocator keeps.
  static std::once_flag configured;
  std::call_once(configured, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  });
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  path_ = (std::filesystem::path(dir) / "tovara-control.db").string();
  sqlite3* first = open_one();
  try {
    migrate(first);
  } catch (...) {
    sqlite3_close(first);
    throw;
  }
  auto add = [this](sqlite3* c) {
    all_.push_back(std::make_unique<DbHandle>());
    all_.back()->db = c;
  };
  add(first);
  for (int i = 1; i < pool_size; ++i) add(open_one());
  // No other thread has the pool before the constructor returns.
  for (auto& h : all_) idle_.push_back(h.get());
}

Db::~Db() {
  for (auto& h : all_) {
    for (auto& [sql, st] : h->kept) sqlite3_finalize(st);
    sqlite3_close(h->db);
  }
}

int Db::after_commit(void* self, sqlite3* c, const char* db_name, int wal_pages) {
  static_cast<Db*>(self)->generation_.fetch_add(1, std::memory_order_release);
  // SQLite's default: a passive checkpoint once the log holds 1000 pages.
  if (wal_pages >= kAutoCheckpointPages) {
    sqlite3_wal_checkpoint_v2(c, db_name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

sqlite3* Db::open_one() {
  sqlite3* c = nullptr;
  int rc =
      sqlite3_open_v2(path_.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = c ? sqlite3_errmsg(c) : sqlite3_errstr(rc);
    sqlite3_close(c);
    throw DbError("abrir " + path_ + ": " + msg);
  }
  ::chmod(path_.c_str(), 0600);
  sqlite3_busy_timeout(c, kBusyTimeoutMs);
  // The write-ahead log and its index stay when the last connection closes
  // (the log emptied, as journal_size_limit below has it): a restart finds
  // the index there and reads at once, even on a full disk, where it could
  // not make a new one.
  int persist = 1;
  sqlite3_file_control(c, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_wal_hook(c, &Db::after_commit, this);
  sqlite3_extended_result_codes(c, 1);
  // secure_delete: a deleted row's bytes are overwritten, not left in free space.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON",
                             "PRAGMA secure_delete=ON", "PRAGMA journal_size_limit=16777216"}) {
    char* err = nullptr;
    if (sqlite3_exec(c, pragma, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      sqlite3_close(c);
      throw DbError(std::string(pragma) + ": " + msg);
    }
  }
  return c;
}

void Db::migrate(sqlite3* c) {
  {
    sqlite3_stmt* st = nullptr;
    check(c, sqlite3_prepare_v2(c, "PRAGMA user_version", -1, &st, nullptr), "user_version");
    opened_version_ = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
    sqlite3_finalize(st);
  }
  if (opened_version_ > kSchemaVersion) {
    throw DbError("esquema " + std::to_string(opened_version_) + " é mais novo que este serviço");
  }
  // A database of this version needs nothing: the start-up writes nothing,
  // so that the service starts (and serves reads) on a full disk.
  if (opened_version_ == kSchemaVersion) return;
  // A database of version 1 gets the new columns here; its secrets are
  // sealed by the server once it has its key (upgrade_secrets), which then
  // raises the version. An account of version 3 whose address was "proven"
  // by a Google sign-in from a device of its own (the only way one admitted
  // by a link was) keeps that link; a code or being the first account
  // proved nothing and links nothing. Invitations made before reach the
  // account of their address.
  std::string upgrade;
  if (opened_version_ == 1) {
    upgrade +=
        "ALTER TABLE accounts ADD COLUMN totp_last_step INTEGER NOT NULL DEFAULT -1;"
        "ALTER TABLE accounts ADD COLUMN totp_followup_step INTEGER;";
  }
  if (opened_version_ == 1 || opened_version_ == 2) {
    upgrade +=
        "ALTER TABLE accounts ADD COLUMN secret_failures INTEGER NOT NULL DEFAULT 0;"
        "ALTER TABLE accounts ADD COLUMN secret_locked_until INTEGER NOT NULL DEFAULT 0;"
        "ALTER TABLE accounts ADD COLUMN google_linked INTEGER NOT NULL DEFAULT 0;";
  }
  if (opened_version_ >= 1 && opened_version_ <= 3) {
    upgrade +=
        "ALTER TABLE space_invites ADD COLUMN needs_code INTEGER NOT NULL DEFAULT 0;"
        "ALTER TABLE invite_codes ADD COLUMN used_by INTEGER;";
  }
  if (opened_version_ == 3) {
    upgrade +=
        "ALTER TABLE accounts ADD COLUMN google_linked INTEGER NOT NULL DEFAULT 0;"
        "UPDATE accounts SET google_linked = 1 WHERE email_proven = 1 AND confirmed = 1 AND admission = 'invite';"
        "ALTER TABLE accounts DROP COLUMN email_proven;";
  }
  int version = opened_version_ == 1 ? 1 : kSchemaVersion;
  char* err = nullptr;
  std::string script = std::string("BEGIN IMMEDIATE;") + upgrade + kSchema +
                       "PRAGMA user_version=" + std::to_string(version) + ";COMMIT;";
  if (sqlite3_exec(c, script.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
    throw DbError("esquema: " + msg);
  }
}

namespace {
// The connection this thread had last (of which database).
thread_local const Db* last_db = nullptr;
thread_local DbHandle* last_handle = nullptr;
}  // namespace

Conn Db::acquire() {
  MutexLock lock(mu_);
  cv_.wait(mu_, [&]() REQUIRES(mu_) { return !idle_.empty(); });
  auto it = idle_.end() - 1;
  if (last_db == this) {
    auto mine = std::find(idle_.begin(), idle_.end(), last_handle);
    if (mine != idle_.end()) it = mine;
  }
  DbHandle* c = *it;
  idle_.erase(it);
  last_db = this;
  last_handle = c;
  return Conn(*this, c);
}

void Db::give_back(DbHandle* c) {
  {
    MutexLock lock(mu_);
    idle_.push_back(c);
  }
  cv_.notify_one();
}

}  // namespace tovara::service
