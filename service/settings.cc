/*
 * Turns the command line and an optional JSON settings file into a Settings value, or into a
 * message with exit code 2. One static table holds each option's name, argument, help line and an
 * apply function that parses the text into a Settings field; help_text prints that table and
 * parse_settings looks names up in it. parse_settings first collects the command line's name-value
 * pairs and reads the file named by --config into pairs of the same form. It then applies the
 * file's pairs before the command line's, so a single-valued option on the command line overrides
 * the file, and only after both does it require data_dir.
 */
#include "settings.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <cstring>

#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tovara::service {

namespace {

// apply returns an empty string on success or an error text; config is the only entry whose apply
// is null, because parse_settings handles it itself, and as a key inside the file it is rejected
// as unknown.
struct Option {
  const char* name;
  const char* arg;
  const char* help;
  std::function<std::string(Settings&, const std::string&)> apply;  // "" or an error
};

// Accepts only decimal text that from_chars consumes completely and that lies in the inclusive
// range [min, max]; for example, "60s" stops at 's' and fails, and "0" for lock-ttl fails the
// minimum of 1.
template <class T>
std::string parse_number(const std::string& text, T& out, T min, T max) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < min || v > max) {
    return "valor inválido: " + text;
  }
  // out is written only on success, so the default survives a bad value.
  out = v;
  return "";
}

std::string parse_listen(Settings& s, const std::string& v) {
  // The last colon separates the port, so "[::1]:8787" splits into "[::1]" and "8787"; a colon at
  // position 0 means an empty host.
  auto colon = v.rfind(':');
  if (colon == std::string::npos || colon == 0) return "--listen espera HOST:PORTA";
  std::string host = v.substr(0, colon);
  // Brackets around an IPv6 host are stripped, so "::1" is stored; a bare "[]" is left as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  std::string err = parse_number(v.substr(colon + 1), port, 0, 65535);
  if (!err.empty()) return "--listen: " + err;
  s.listen_host = host;
  s.listen_port = port;
  return "";
}

// Every process of this machine can connect from a loopback address, so
// trusting one would let any of them choose the address it is counted
// under: a proxy on this machine comes through --listen-unix instead.
std::string parse_trusted_proxy(Settings& s, const std::string& v) {
  // Sixteen bytes fit an IPv6 address; for IPv4, inet_pton fills only the first four.
  unsigned char a[16];
  bool loopback;
  if (::inet_pton(AF_INET, v.c_str(), a) == 1) {
    // Any IPv4 address whose first byte is 127 counts as loopback, not only 127.0.0.1.
    loopback = a[0] == 127;
  } else if (::inet_pton(AF_INET6, v.c_str(), a) == 1) {
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv6 address counts as loopback when it equals kLoopback, or when its first 12 bytes
    // match kMapped and the IPv4 part that follows starts with 127.
    loopback = std::memcmp(a, kLoopback, 16) == 0 || (std::memcmp(a, kMapped, 12) == 0 && a[12] == 127);
  } else {
    return "espera um endereço IP: " + v;
  }
  if (loopback) {
    return "um endereço local (" + v +
           ") deixaria qualquer processo desta máquina escolher seu endereço; use --listen-unix para um proxy local";
  }
  s.trusted_proxies.push_back(v);
  return "";
}

// Built once on first use as a function-local static; its order is the order of the help text.
const std::vector<Option>& options() {
  static const std::vector<Option> opts = {
      {"listen", "HOST:PORT", "address to listen on (default 127.0.0.1:8787; port 0: chosen by the system)",
       parse_listen},
      {"data", "DIR", "folder of the database (required; created when missing)",
       [](Settings& s, const std::string& v) {
         s.data_dir = v;
         return std::string();
       }},
      {"config", "FILE", "JSON settings file: an object whose keys are these option names without \"--\"", nullptr},
      {"allow-origin", "ORIGIN", "origin whose pages may call the service (repeatable; default tovara://localhost)",
       [](Settings& s, const std::string& v) {
         s.allowed_origins.push_back(v);
         return std::string();
       }},
      {"public-url", "URL", "base URL of invitation links (default http://<listen address>)",
       [](Settings& s, const std::string& v) {
         s.public_url = v;
         return std::string();
       }},
      {"lock-ttl", "SECONDS", "how long an edit lock holds without a new claim (default 60)",
       [](Settings& s, const std::string& v) { return parse_number<std::int64_t>(v, s.lock_ttl_seconds, 1, 86400); }},
      {"signin-ttl", "SECONDS", "how long a sign-in token stays usable for pairing (default 300)",
       [](Settings& s, const std::string& v) { return parse_number<std::int64_t>(v, s.signin_ttl_seconds, 1, 86400); }},
      {"invite-code-days", "DAYS", "validity of sign-up codes issued with space invitations (default 14)",
       [](Settings& s, const std::string& v) { return parse_number<std::int64_t>(v, s.invite_code_days, 1, 3650); }},
      {"pwhash-ops", "N", "argon2id operations limit for password hashes (default 2)",
       [](Settings& s, const std::string& v) {
         // The bounds are libsodium's own limits for the operations count.
         return parse_number<std::uint64_t>(v, s.pwhash_ops, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_OPSLIMIT_MAX);
       }},
      {"pwhash-mem", "BYTES", "argon2id memory limit for password hashes (default 67108864)",
       [](Settings& s, const std::string& v) {
         // The upper bound 1 << 32 is 4 GiB.
         return parse_number<std::uint64_t>(v, s.pwhash_mem, crypto_pwhash_MEMLIMIT_MIN, std::uint64_t(1) << 32);
       }},
      {"max-failures", "N", "failed password or code attempts before each further one waits longer (default 10)",
       [](Settings& s, const std::string& v) { return parse_number<int>(v, s.max_failures, 1, 1000000); }},
      {"max-invites", "N",
       "e-mails one client invites to spaces in a day before each further one waits longer (default 200)",
       [](Settings& s, const std::string& v) { return parse_number<int>(v, s.max_invites, 1, 1000000); }},
      {"lockout-seconds", "SECONDS", "longest wait between attempts of one client (default 900)",
       [](Settings& s, const std::string& v) {
         // At most 30 days.
         return parse_number<std::int64_t>(v, s.lockout_seconds, 1, 86400 * 30);
       }},
      {"save-counts-seconds", "SECONDS",
       "how often the per-address counts of attempts are written, when they changed (default 30)",
       [](Settings& s, const std::string& v) { return parse_number<int>(v, s.save_counts_seconds, 1, 3600); }},
      {"max-hashes", "N", "password hashes computed at once; more wait their turn (default 4)",
       [](Settings& s, const std::string& v) { return parse_number<int>(v, s.max_hashes, 1, 256); }},
      {"server-key", "HEX", "key of the secrets in the database, 64 hex digits (prefer the settings file)",
       [](Settings& s, const std::string& v) {
         s.server_key_hex = v;
         return std::string();
       }},
      {"server-key-file", "FILE", "file of that key (default DIR.key; created 0600 when missing)",
       [](Settings& s, const std::string& v) {
         s.server_key_file = v;
         return std::string();
       }},
      {"listen-unix", "PATH",
       "Unix socket for a reverse proxy on this machine (made 0660; its peers' X-Forwarded-For names the client)",
       [](Settings& s, const std::string& v) {
         // Only an absolute path is accepted; an empty or relative one is an error.
         if (v.empty() || v.front() != '/') return std::string("espera um caminho absoluto");
         s.listen_unix = v;
         return std::string();
       }},
      {"trusted-proxy", "ADDRESS",
       "address of a reverse proxy on another machine whose X-Forwarded-For names the client (repeatable)",
       parse_trusted_proxy},
      {"allow-host", "NAME", "host name that requests may name besides the listen address (repeatable)",
       [](Settings& s, const std::string& v) {
         s.allowed_hosts.push_back(v);
         return std::string();
       }},
      {"max-conns-per-source", "N",
       "open connections one client address may hold (default 64; none for a trusted proxy)",
       [](Settings& s, const std::string& v) { return parse_number<int>(v, s.max_connections_per_source, 1, 100000); }},
      {"max-body", "BYTES", "largest request body accepted (default 65536)",
       [](Settings& s, const std::string& v) {
         // From 1 KiB up to 64u << 20, which is 64 MiB.
         return parse_number<std::size_t>(v, s.max_body_bytes, 1024, 64u << 20);
       }},
      {"threads", "N", "worker threads for complete requests; slow clients hold none (default 32)",
       [](Settings& s, const std::string& v) { return parse_number<int>(v, s.threads, 1, 1024); }},
      {"max-connections", "N", "open connections in all (default 4096; fewer when the open-file limit is lower)",
       [](Settings& s, const std::string& v) { return parse_number<int>(v, s.max_connections, 1, 1000000); }},
      {"max-unsent", "MIB",
       "memory for replies waiting for slow clients, all together (default 64); beyond it the slowest reader is "
       "closed",
       [](Settings& s, const std::string& v) { return parse_number<int>(v, s.max_unsent_mib, 1, 1 << 20); }},
      {"head-timeout", "SECONDS", "time a request head has to arrive (default 10; 408 after it)",
       [](Settings& s, const std::string& v) { return parse_number<int>(v, s.head_timeout_seconds, 1, 3600); }},
      {"idle-timeout", "SECONDS", "time an idle kept-alive connection stays open (default 30)",
       [](Settings& s, const std::string& v) { return parse_number<int>(v, s.idle_timeout_seconds, 1, 3600); }},
      {"issuer", "NAME", "issuer shown by authenticator apps (default Tovara)",
       [](Settings& s, const std::string& v) {
         s.issuer = v;
         return std::string();
       }},
      {"r2-account-id", "ID", "R2 account id (storage configuration handed to devices)",
       [](Settings& s, const std::string& v) {
         s.r2.account_id = v;
         return std::string();
       }},
      {"r2-endpoint", "URL", "R2 endpoint (default https://<account id>.r2.cloudflarestorage.com)",
       [](Settings& s, const std::string& v) {
         s.r2.endpoint = v;
         return std::string();
       }},
      {"r2-access-key-id", "KEY", "R2 access key id",
       [](Settings& s, const std::string& v) {
         s.r2.access_key_id = v;
         return std::string();
       }},
      {"r2-secret-access-key", "SECRET", "R2 secret access key (prefer the settings file)",
       [](Settings& s, const std::string& v) {
         s.r2.secret_access_key = v;
         return std::string();
       }},
      {"google-token-url", "URL", "OAuth token endpoint for Google sign-in (empty: Google sign-in refused)",
       [](Settings& s, const std::string& v) {
         s.google.token_url = v;
         return std::string();
       }},
      {"google-client-id", "ID", "OAuth client id of the program",
       [](Settings& s, const std::string& v) {
         s.google.client_id = v;
         return std::string();
       }},
      {"google-client-secret", "SECRET", "OAuth client secret, when the client has one (prefer the settings file)",
       [](Settings& s, const std::string& v) {
         s.google.client_secret = v;
         return std::string();
       }},
      {"google-ca-file", "FILE", "CA bundle for an https token endpoint (default: the system's)",
       [](Settings& s, const std::string& v) {
         s.google.ca_file = v;
         return std::string();
       }},
  };
  return opts;
}

// Linear search over the table; the returned pointer stays valid because the table is static.
const Option* find_option(const std::string& name) {
  for (const auto& o : options()) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

// Values of the settings file, in file order, as (name, text) pairs.
std::string read_config_file(const std::string& path, std::vector<std::pair<std::string, std::string>>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "não foi possível ler " + path;
  std::stringstream ss;
  ss << in.rdbuf();
  // Parsed without exceptions: a syntax error gives a discarded value, which is reported like a
  // non-object.
  auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return path + ": esperado um objeto JSON";
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const auto& v = it.value();
    // Strings pass through unchanged and integers are written back as text, so {"lock-ttl": 60}
    // becomes ("lock-ttl", "60") and goes through the same parsers as the command line; floats,
    // booleans, null and objects are errors.
    auto add = [&](const nlohmann::json& x) -> std::string {
      if (x.is_string()) out.emplace_back(it.key(), x.get<std::string>());
      else if (x.is_number_integer() || x.is_number_unsigned()) out.emplace_back(it.key(), x.dump());
      else return path + ": valor inválido para " + it.key();
      return "";
    };
    // An array expands into one pair per element, so "allow-origin": ["a", "b"] behaves like
    // giving the option twice.
    if (v.is_array()) {
      for (const auto& e : v) {
        if (auto err = add(e); !err.empty()) return err;
      }
    } else if (auto err = add(v); !err.empty()) {
      return err;
    }
  }
  return "";
}

}  // namespace

std::string help_text() {
  std::string out =
      "Usage: tovara-control --data DIR [options]\n"
      "The control service of Tovara: accounts, devices, spaces, invitations and edit locks.\n"
      "Prints \"listening on HOST:PORT\" as its first line once it accepts connections.\n\n"
      "Options:\n";
  for (const auto& o : options()) {
    // Names are padded to 32 columns; for example, "  --listen HOST:PORT" is 20 characters and
    // gets 12 spaces, while a longer one puts its help on the next line after 32 spaces.
    std::string left = std::string("  --") + o.name + " " + o.arg;
    if (left.size() < 32) left.resize(32, ' ');
    else left += "\n" + std::string(32, ' ');
    out += left + o.help + "\n";
  }
  out += std::string("  --help") + std::string(26, ' ') + "this text\n";
  return out;
}

// args[0] is the program name and is skipped; errors set exit_code 2, while help returns without
// setting it.
ParseOutcome parse_settings(const std::vector<std::string>& args) {
  ParseOutcome result;
  std::vector<std::pair<std::string, std::string>> cli;
  std::string config_path;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help ends parsing at once, even when later arguments would be invalid.
    if (a == "--help" || a == "-h") {
      result.message = help_text();
      return result;
    }
    if (a.rfind("--", 0) != 0) {
      result.message = "argumento inesperado: " + a + "\n\n" + help_text();
      result.exit_code = 2;
      return result;
    }
    // Both "--lock-ttl=60" and "--lock-ttl 60" are accepted; with "=" the value may be empty.
    std::string name = a.substr(2), value;
    auto eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else {
      if (i + 1 >= args.size()) {
        result.message = "falta o valor de --" + name;
        result.exit_code = 2;
        return result;
      }
      value = args[++i];
    }
    // Names are checked here, before anything is applied, so an unknown option fails even if the
    // file would also fail.
    if (!find_option(name)) {
      result.message = "opção desconhecida: --" + name + "\n\n" + help_text();
      result.exit_code = 2;
      return result;
    }
    // Only the last --config is kept, and its file is read after the loop.
    if (name == "config") config_path = value;
    else cli.emplace_back(name, value);
  }

  std::vector<std::pair<std::string, std::string>> all;
  if (!config_path.empty()) {
    if (auto err = read_config_file(config_path, all); !err.empty()) {
      result.message = err;
      result.exit_code = 2;
      return result;
    }
  }
  // Repeatable options given on the command line replace the file's list.
  bool cli_origins = false;
  for (const auto& [n, v] : cli) cli_origins |= n == "allow-origin";
  bool file_origins = false;
  for (const auto& [n, v] : all) file_origins |= n == "allow-origin";

  Settings s;
  // The default origin list is dropped when either source gives allow-origin, so given origins
  // replace the default rather than adding to it.
  if (cli_origins || file_origins) s.allowed_origins.clear();
  auto apply = [&](const std::vector<std::pair<std::string, std::string>>& list, bool from_file) -> bool {
    for (const auto& [name, value] : list) {
      const Option* o = find_option(name);
      if (!o || !o->apply) {
        result.message =
            std::string(from_file ? "chave desconhecida no arquivo de configuração: " : "opção inválida: ") + name;
        result.exit_code = 2;
        return false;
      }
      // Origins from the command line replace the file's list; this happens only for allow-origin,
      // while trusted-proxy and allow-host keep the values from both sources.
      if (from_file && cli_origins && name == "allow-origin") continue;
      if (auto err = o->apply(s, value); !err.empty()) {
        result.message = "--" + name + ": " + err;
        result.exit_code = 2;
        return false;
      }
    }
    return true;
  };
  // The file goes first so the command line wins; an error in the file stops parsing before any
  // command-line value is applied.
  if (!apply(all, true) || !apply(cli, false)) return result;
  // data_dir is checked only after both sources, so it may come from the file alone; "--data="
  // leaves it empty and fails here.
  if (s.data_dir.empty()) {
    result.message = "--data DIR é obrigatório\n\n" + help_text();
    result.exit_code = 2;
    return result;
  }
  result.settings = std::move(s);
  return result;
}

}  // namespace tovara::service
