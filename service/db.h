// The service's one SQLite database (WAL mode, busy time-out), reached
// through a pool of connections so that requests on different threads run
// side by side; a thread gets back the connection it had last, so each
// worker keeps its own. Every statement is prepared with bound parameters,
// once per connection: a statement is kept with its connection after use
// (reset, bindings cleared) and taken again by the next request with the
// same text.
// Failures throw DbError; the request layer turns it into a 500 reply.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"

namespace tovara::service {

// The version of the schema this service writes (PRAGMA user_version).
inline constexpr int kSchemaVersion = 4;

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One pooled connection and the statements prepared on it (by their text).
struct DbHandle {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> kept;
};

class Stmt {
 public:
  Stmt(DbHandle& h, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binds parameters ?1, ?2, ... in order.
  template <class... Args>
  Stmt& bind(Args&&... args) {
    int i = 1;
    (bind_one(i++, std::forward<Args>(args)), ...);
    return *this;
  }
  // true while a row is available.
  bool step();
  // Runs a statement that returns no rows.
  void run() {
    while (step()) {
    }
  }

  std::int64_t integer(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  bool is_null(int col) const;

 private:
  void bind_one(int i, std::string_view v);
  void bind_one(int i, const std::string& v) { bind_one(i, std::string_view(v)); }
  void bind_one(int i, const char* v) { bind_one(i, std::string_view(v)); }
  void bind_one(int i, std::int64_t v);
  void bind_one(int i, int v) { bind_one(i, static_cast<std::int64_t>(v)); }
  void bind_one(int i, bool v) { bind_one(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  void bind_one(int i, std::nullptr_t);
  void bind_one(int i, const std::optional<std::string>& v);

  DbHandle& h_;
  sqlite3* db_;
  std::string sql_;
  sqlite3_stmt* st_ = nullptr;
};

class Db;

// A connection borrowed from the pool for one request.
class Conn {
 public:
  Conn(Db& db, DbHandle* c) : db_(&db), c_(c) {}
  ~Conn();
  Conn(Conn&& o) noexcept : db_(o.db_), c_(o.c_) { o.c_ = nullptr; }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Stmt prepare(std::string_view sql) { return Stmt(*c_, sql); }
  Mutex& writer_mutex();
  void exec(const char* sql);
  std::int64_t changes() const { return sqlite3_changes(c_->db); }
  sqlite3* raw() const { return c_->db; }

 private:
  Db* db_;
  DbHandle* c_;
};

// A write transaction (BEGIN IMMEDIATE, so two writers never deadlock on
// lock upgrades); rolled back unless commit() was called. Writers of this
// process queue on a mutex first, so they take turns without SQLite's
// sleeping busy handler; the busy time-out still covers other processes.
// The writers' mutex is held from here until commit() or the end of the
// scope, as a MutexLock holds its mutex.
class SCOPED_CAPABILITY Tx {
 public:
  explicit Tx(Conn& c) ACQUIRE(c.writer_mutex());
  ~Tx() RELEASE();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  void commit() RELEASE();

 private:
  Conn& c_;
  Mutex& writer_;
  bool done_ = false;
};

class Db {
 public:
  // Opens (creating when missing) DIR/tovara-control.db and brings its
  // schema up to date.
  Db(const std::string& dir, int pool_size);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Conn acquire() EXCLUDES(mu_);
  const std::string& path() const { return path_; }
  // Counts the commits of this service's connections, each counted once it
  // has taken effect: a read that starts after taking the count and finds it
  // unchanged afterwards saw the data as it still is.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // The schema version the file had when it was opened (0: new file).
  int opened_version() const { return opened_version_; }

 private:
  friend class Conn;
  void give_back(DbHandle* c) EXCLUDES(mu_);
  sqlite3* open_one();
  void migrate(sqlite3* c);

  // After each commit (write lock released): counts it, and checkpoints as
  // SQLite's own hook would (this one takes its place).
  static int after_commit(void* self, sqlite3* c, const char* db_name, int wal_pages);

  std::string path_;
  int opened_version_ = 0;
  std::atomic<std::uint64_t> generation_{0};
  Mutex writer_;
  Mutex mu_;
  CondVar cv_;  // a connection came back to idle_
  std::vector<DbHandle*> idle_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<DbHandle>> all_;  // opened in the constructor, closed in the destructor
};

}  // namespace tovara::service
