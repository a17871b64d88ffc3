/*
 * Starts s3rver under Node.js through tests/support/s3_server.mjs via start_listening, with a
 * fresh object folder, one bucket and a random key pair passed only in its environment. endpoint
 * and control_service_args hand the port and keys to tests. objects reads the bucket back by
 * walking the server's files on disk, not through S3. The child is stopped when child_ goes.
 */
#include "support/s3_server.h"

#include <random>
#include <stdexcept>
#include <string_view>

#ifndef TOVARA_SOURCE_DIR
#error "TOVARA_SOURCE_DIR must be defined"
#endif

extern char** environ;

namespace tovara::test {

namespace {

namespace fs = std::filesystem;

// How the server's store names the file that holds an object's content.
constexpr std::string_view kObjectSuffix = "._S3rver_object";

// Each byte yields two lower-case hex digits, so the key id is "AK" plus 16 digits and the secret
// 40 digits.
std::string random_hex(std::size_t bytes) {
  std::random_device rd;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    // Only the low byte of each draw is used.
    unsigned v = rd() & 0xff;
    out += kDigits[v >> 4];
    out += kDigits[v & 0xf];
  }
  return out;
}

}  // namespace

S3Server::S3Server(std::string bucket)
    : root_("tovara-s3-"),
      bucket_(std::move(bucket)),
      access_key_id_("AK" + random_hex(8)),
      secret_access_key_(random_hex(20)) {
  const fs::path script = fs::path(TOVARA_SOURCE_DIR) / "tests/support/s3_server.mjs";
  // Checked first, so a missing npm install fails with this message instead of a server that never
  // reports its port.
  if (!fs::exists(fs::path(TOVARA_SOURCE_DIR) / "node_modules/s3rver/package.json")) {
    throw std::runtime_error("s3rver is not installed in " TOVARA_SOURCE_DIR "/node_modules: run npm ci");
  }
  const fs::path data = root_.make_dir("objects");

  ListeningProgram program;
  program.name = "the S3 server";
  program.argv = {"node", script.string(), data.string(), bucket_};
  // The server's keys are these alone, whatever S3_ variables the test has.
  for (char** e = environ; *e; ++e) {
    std::string_view var = *e;
    // The name is the text before the first '='; an entry with none keeps its whole text.
    if (var.starts_with("S3_")) program.env.emplace_back(std::string(var.substr(0, var.find('='))), std::nullopt);
  }
  program.env.emplace_back("S3_ACCESS_KEY_ID", access_key_id_);
  program.env.emplace_back("S3_SECRET_ACCESS_KEY", secret_access_key_);
  program.stdout_file = root_ / "stdout.log";
  program.stderr_file = root_ / "stderr.log";
  ListeningChild started = start_listening(program);
  child_ = std::move(started.process);
  port_ = started.port;
}

S3Server::~S3Server() = default;

std::string S3Server::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> S3Server::control_service_args() const {
  return {"--r2-endpoint",          endpoint(),        "--r2-access-key-id", access_key_id_,
          "--r2-secret-access-key", secret_access_key_};
}

std::map<std::string, std::string> S3Server::objects() const {
  std::map<std::string, std::string> out;
  // Objects sit under objects/<bucket>; while that folder is missing, ec is set and the map stays
  // empty.
  const fs::path top = root_ / "objects" / bucket_;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!it->is_regular_file() || !name.ends_with(kObjectSuffix)) continue;
    // The key is the folder path relative to the bucket plus the file name without the suffix:
    // a/b/c._S3rver_object gives "a/b/c", and a top-level c gives "./c", which lexically_normal
    // turns into "c".
    fs::path key = fs::relative(it->path().parent_path(), top) / name.substr(0, name.size() - kObjectSuffix.size());
    out[key.lexically_normal().generic_string()] = read_file(it->path());
  }
  return out;
}

std::string S3Server::stderr_text() const {
  try {
    return read_file(root_ / "stderr.log");
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace tovara::test
