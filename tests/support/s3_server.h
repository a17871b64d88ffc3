// An S3-protocol server on loopback for a test (tests/support/s3_server.mjs,
// s3rver under Node.js): 127.0.0.1 with a port chosen by the system, its
// objects in a folder of its own, one bucket made at start, and an access
// key of its own that only this server accepts. The process is killed when
// the object goes and never outlives the test process (PR_SET_PDEATHSIG).
//
// s3rver checks the access key id of every signed request; it does not
// recompute version 4 signatures, so the secret key is not checked.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tovara::test {

class S3Server {
 public:
  // Throws std::runtime_error when Node.js or s3rver is missing (npm ci) or
  // the server does not report its port.
  explicit S3Server(std::string bucket = "tovara");
  ~S3Server();

  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  // "http://127.0.0.1:PORT".
  std::string endpoint() const;
  const std::string& bucket() const { return bucket_; }
  const std::string& access_key_id() const { return access_key_id_; }
  const std::string& secret_access_key() const { return secret_access_key_; }

  // The control service's storage settings that point an account at this
  // server.
  std::vector<std::string> control_service_args() const;

  // Every object of the bucket as the server stores it: key -> content.
  std::map<std::string, std::string> objects() const;

  // Standard error of the server so far.
  std::string stderr_text() const;

 private:
  TempDir root_;
  std::string bucket_;
  std::string access_key_id_;
  std::string secret_access_key_;
  ChildProcess child_;
  int port_ = 0;
};

}  // namespace tovara::test
