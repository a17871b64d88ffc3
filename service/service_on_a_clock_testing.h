// Test helper: the control service in the test's own process, on a clock
// the test sets (Unix seconds), with an account and a paired device made
// the way the page and the program make them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "crypto.h"
#include "server.h"
#include "support/accounts.h"
#include "support/http.h"
#include "support/temp_dir.h"
#include "support/totp.h"

namespace tovara::test {

struct ServiceOnAClock {
  explicit ServiceOnAClock(service::Settings s = {}) : settings(std::move(s)) {
    service::crypto_init();
    settings.data_dir = (dir / "data").string();
    std::filesystem::create_directories(settings.data_dir);
    settings.listen_host = "127.0.0.1";
    settings.listen_port = 0;
    server = std::make_unique<service::ControlServer>(settings, [this] { return now.load(); });
    if (!server->bind()) throw std::runtime_error("bind");
    runner = std::thread([this] { server->run(); });
  }
  ~ServiceOnAClock() {
    server->stop();
    runner.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server->port()) + path; }
  nlohmann::json post(const std::string& path, const nlohmann::json& body, int expect = 200,
                      const std::string& bearer = "") const {
    HttpReply r = http_post_json(url(path), body.dump(), bearer);
    EXPECT_EQ(r.status, expect) << path << ": " << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  // Registers the first account of the service, confirms its second factor,
  // signs in and pairs a device: the device token.
  std::string first_device(const std::string& email) {
    nlohmann::json reg =
        post("/auth/register", {{"email", email}, {"password", kTestPassword}, {"name", ""}, {"code", ""}});
    const std::string secret = reg.value("totp_secret", "");
    post("/auth/totp-confirm", {{"email", email}, {"code", totp_code(secret, now)}});
    now += 30;  // the next code
    nlohmann::json login =
        post("/auth/login", {{"email", email}, {"password", kTestPassword}, {"code", totp_code(secret, now)}});
    nlohmann::json pair = post("/devices/pair", {{"name", "PC"}}, 200, login.value("token", ""));
    return pair.value("device_token", "");
  }

  TempDir dir;
  service::Settings settings;
  std::atomic<std::int64_t> now{std::time(nullptr)};
  std::unique_ptr<service::ControlServer> server;
  std::thread runner;
};

}  // namespace tovara::test
