// The control service's settings: command line, optionally a JSON settings
// file (--config), built-in defaults. Secrets (R2 keys, Google client
// secret) have no built-in value; put them in the settings file rather than
// on the command line, where other users of the machine can read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovara::service {

inline constexpr const char* kDefaultOrigin = "tovara://localhost";
// The peer address of every connection on the --listen-unix socket: only
// the proxy the socket's permissions admit reaches it.
inline constexpr const char* kUnixSocketPeer = "unix";

struct R2Settings {
  std::string account_id;
  std::string endpoint;  // default: https://<account_id>.r2.cloudflarestorage.com
  std::string access_key_id;
  std::string secret_access_key;
  bool configured() const {
    return !access_key_id.empty() && !secret_access_key.empty() && (!endpoint.empty() || !account_id.empty());
  }
};

struct GoogleSettings {
  std::string token_url;  // empty: Google sign-in is refused
  std::string client_id;
  std::string client_secret;
  std::string ca_file;  // CA bundle for an https token endpoint; empty: the system's
};

struct Settings {
  std::string listen_host = "127.0.0.1";
  int listen_port = 8787;
  std::string data_dir;
  std::vector<std::string> allowed_origins = {kDefaultOrigin};
  std::string public_url;  // base of invitation links; empty: http://<listen address>
  std::int64_t lock_ttl_seconds = 60;
  std::int64_t signin_ttl_seconds = 300;
  std::int64_t invite_code_days = 14;
  std::uint64_t pwhash_ops = 2;          // libsodium argon2id opslimit
  std::uint64_t pwhash_mem = 64u << 20;  // argon2id memlimit in bytes
  int max_failures = 10;                 // failed attempts before the back-off starts
  int max_invites = 200;                 // e-mails one address invites in a day before the back-off starts
  std::int64_t lockout_seconds = 900;    // the longest back-off of one source
  int save_counts_seconds = 30;          // the per-address counts are written this often (when they changed)
  int max_hashes = 4;                    // password hashes running at once
  // Key of the secrets kept in the database (second-factor secrets, digests
  // of recovery and sign-up codes): 64 hex digits from the settings file, or
  // else the key file (default: DIR.key beside the data folder, created 0600).
  std::string server_key_hex;
  std::string server_key_file;
  // Addresses of reverse proxies on other machines whose X-Forwarded-For
  // names the real client (never a loopback address: every local process
  // could claim any address through it).
  std::vector<std::string> trusted_proxies;
  // A Unix socket to listen on besides --listen, for a reverse proxy on this
  // machine: its peers are trusted like --trusted-proxy. Made 0660; the
  // folder it is in decides who may reach it.
  std::string listen_unix;
  // Host names that requests may name besides the listen address and the
  // host of --public-url (a page on another name is refused).
  std::vector<std::string> allowed_hosts;
  int max_connections_per_source = 64;  // a trusted proxy has no cap
  std::size_t max_body_bytes = 64 * 1024;
  int threads = 32;
  int max_connections = 4096;     // open connections in all
  int max_unsent_mib = 64;        // replies waiting for slow clients, all together
  int head_timeout_seconds = 10;  // a request head must arrive within this (408)
  int idle_timeout_seconds = 30;  // an idle kept-alive connection is closed after this
  std::string issuer = "Tovara";
  R2Settings r2;
  GoogleSettings google;
};

struct ParseOutcome {
  std::optional<Settings> settings;  // absent: print `message` and exit
  std::string message;               // help text or error
  int exit_code = 0;
};

// Parses argv (argv[0] ignored). "--name value" and "--name=value" both work;
// a value given on the command line wins over the settings file.
ParseOutcome parse_settings(const std::vector<std::string>& args);

std::string help_text();

}  // namespace tovara::service
