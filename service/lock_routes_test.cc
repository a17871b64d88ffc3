// Edit locks against the real service: claim, renewal, refusal while
// another device holds a key, release, expiry, and keys outside the
// caller's spaces.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "service_on_a_clock_testing.h"
#include "support/accounts.h"
#include "support/control_service.h"
#include "support/http.h"

namespace tovara::test {
namespace {

using nlohmann::json;

HttpReply claim(const ControlService& svc, const std::string& product, const std::string& bearer) {
  return http_post_json(svc.url("/claim"), json{{"product", product}}.dump(), bearer);
}
HttpReply release(const ControlService& svc, const std::string& product, const std::string& bearer) {
  return http_post_json(svc.url("/release"), json{{"product", product}}.dump(), bearer);
}
json locks(const ControlService& svc, const std::string& bearer) {
  HttpReply r = http_get(svc.url("/status"), bearer);
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body)["locks"];
}

struct SharedSpace : ::testing::Test {
  explicit SharedSpace(std::vector<std::string> args = {}) : svc(std::move(args)) {
    ana = register_account(svc, "ana@exemplo.com");
    ana_pc = pair_device(svc, ana, "PC da Ana");
    ana_laptop = pair_device(svc, ana, "Notebook da Ana");
    bia = register_invited_account(svc, ana_pc.device_token, "bia@exemplo.com");
    bia_pc = pair_device(svc, bia, "PC da Bia");
    space = create_space(svc, ana_pc.device_token, "Obra", "compartilhado");
    share_space(svc, ana_pc.device_token, space, "bia@exemplo.com", bia_pc.device_token);
  }
  ControlService svc;
  TestAccount ana, bia;
  TestDevice ana_pc, ana_laptop, bia_pc;
  std::string space;
};

TEST_F(SharedSpace, ClaimRefuseRenewRelease) {
  std::string key = space + "::Plantas";
  std::time_t before = std::time(nullptr);
  HttpReply c = claim(svc, key, ana_pc.device_token);
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(json_bool(c.body, "ok"), true);

  // Every member sees the lock with its holder and expiry.
  for (const auto* d : {&ana_pc, &ana_laptop, &bia_pc}) {
    json l = locks(svc, d->device_token);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0]["product"], key);
    EXPECT_EQ(l[0]["holder"], "PC da Ana (ana@exemplo.com)");
    EXPECT_GE(l[0]["expires_at"].get<long long>(), before + 59);
    EXPECT_LE(l[0]["expires_at"].get<long long>(), std::time(nullptr) + 61);
  }

  // Another device, of another account or of the same one, is refused and told who holds it.
  for (const auto* d : {&bia_pc, &ana_laptop}) {
    HttpReply r = claim(svc, key, d->device_token);
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(json_bool(r.body, "ok"), false);
    EXPECT_EQ(json_string(r.body, "held_by"), "PC da Ana (ana@exemplo.com)");
    EXPECT_TRUE(json_string(r.body, "reason").has_value());
    // Nor may it release someone else's lock.
    EXPECT_EQ(release(svc, key, d->device_token).status, 409);
  }

  // The holder's next claim renews it.
  EXPECT_EQ(claim(svc, key, ana_pc.device_token).status, 200);
  EXPECT_EQ(locks(svc, bia_pc.device_token).size(), 1u);

  EXPECT_EQ(release(svc, key, ana_pc.device_token).status, 200);
  EXPECT_EQ(locks(svc, bia_pc.device_token).size(), 0u);
  EXPECT_EQ(claim(svc, key, bia_pc.device_token).status, 200);
  EXPECT_EQ(locks(svc, ana_pc.device_token)[0]["holder"], "PC da Bia (bia@exemplo.com)");
  // Releasing a key that nobody holds succeeds.
  EXPECT_EQ(release(svc, space + "::Livre", ana_pc.device_token).status, 200);
}

TEST_F(SharedSpace, LocksListedInKeyOrderAndOnlyForVisibleSpaces) {
  std::string own = create_space(svc, bia_pc.device_token, "Da Bia");
  ASSERT_EQ(claim(svc, space + "::b", ana_pc.device_token).status, 200);
  ASSERT_EQ(claim(svc, space + "::a", bia_pc.device_token).status, 200);
  ASSERT_EQ(claim(svc, own + "::x", bia_pc.device_token).status, 200);
  json mine = locks(svc, ana_pc.device_token);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]["product"], space + "::a");
  EXPECT_EQ(mine[1]["product"], space + "::b");
  EXPECT_EQ(locks(svc, bia_pc.device_token).size(), 3u);

  // Ana may not touch keys of Bia's own space.
  EXPECT_EQ(claim(svc, own + "::x", ana_pc.device_token).status, 404);
  EXPECT_EQ(claim(svc, own + "::y", ana_pc.device_token).status, 404);
  EXPECT_EQ(release(svc, own + "::x", ana_pc.device_token).status, 404);
  EXPECT_EQ(locks(svc, bia_pc.device_token).size(), 3u);
}

TEST_F(SharedSpace, LeavingRevokingAndDeletingDropLocks) {
  ASSERT_EQ(claim(svc, space + "::da-bia", bia_pc.device_token).status, 200);
  ASSERT_EQ(claim(svc, space + "::do-note", ana_laptop.device_token).status, 200);
  ASSERT_EQ(http_post_json(svc.url("/spaces/leave"), json{{"space_id", space}}.dump(), bia_pc.device_token).status,
            200);
  EXPECT_EQ(locks(svc, ana_pc.device_token).size(), 1u);
  EXPECT_EQ(locks(svc, bia_pc.device_token).size(), 0u);

  ASSERT_EQ(
      http_post_json(svc.url("/devices/revoke"), json{{"device_id", ana_laptop.device_id}}.dump(), ana_pc.device_token)
          .status,
      200);
  EXPECT_EQ(locks(svc, ana_pc.device_token).size(), 0u);
  // The revoked device sees no list at all, no more than a token of no device.
  EXPECT_EQ(http_get(svc.url("/status"), ana_laptop.device_token).status, 401);
  EXPECT_EQ(http_get(svc.url("/status"), "tvd_de-ninguem").status, 401);

  ASSERT_EQ(claim(svc, space + "::x", ana_pc.device_token).status, 200);
  ASSERT_EQ(http_post_json(svc.url("/spaces/delete"), json{{"space_id", space}}.dump(), ana_pc.device_token).status,
            200);
  EXPECT_EQ(locks(svc, ana_pc.device_token).size(), 0u);
}

TEST_F(SharedSpace, RefusedKeys) {
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"empty key", R"({"product":""})", 400},
      {"no separator", json{{"product", space}}.dump(), 400},
      {"no entry", json{{"product", space + "::"}}.dump(), 400},
      {"no space", R"({"product":"::entrada"})", 400},
      {"unknown space", R"({"product":"naoexiste::entrada"})", 404},
      {"product missing", R"({})", 400},
      {"product not a string", R"({"product":7})", 400},
      {"NUL in the entry", json{{"product", space + std::string("::a\0b", 5)}}.dump(), 400},
      {"CR in the entry", json{{"product", space + "::a\rb"}}.dump(), 400},
      {"LF in the entry", json{{"product", space + "::a\nb"}}.dump(), 400},
      {"LF in the space", json{{"product", space + "\n::a"}}.dump(), 400},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/claim", "/release"}) {
      HttpReply r = http_post_json(svc.url(path), c.body, ana_pc.device_token);
      EXPECT_EQ(r.status, c.status) << c.name << " " << path << ": " << r.body;
      EXPECT_EQ(json_bool(r.body, "ok"), false) << c.name;
    }
  }
  EXPECT_EQ(claim(svc, space + "::x", "").status, 401);
  EXPECT_EQ(claim(svc, space + "::x", "tvd_inventado").status, 401);
  EXPECT_EQ(http_get(svc.url("/status")).status, 401);
  EXPECT_EQ(locks(svc, ana_pc.device_token).size(), 0u);
  // A key with non-ASCII letters is kept as sent.
  std::string key = space + "::Orçamento ção";
  ASSERT_EQ(claim(svc, key, ana_pc.device_token).status, 200);
  EXPECT_EQ(locks(svc, ana_pc.device_token)[0]["product"], key);
}

struct ShortLocks : SharedSpace {
  ShortLocks() : SharedSpace({"--lock-ttl", "1"}) {}
};

TEST_F(ShortLocks, AnExpiredLockGoesToTheNextClaimant) {
  std::string key = space + "::Plantas";
  ASSERT_EQ(claim(svc, key, ana_pc.device_token).status, 200);
  bool taken = false;
  for (int i = 0; i < 100 && !taken; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    taken = claim(svc, key, bia_pc.device_token).status == 200;
  }
  ASSERT_TRUE(taken);
  json l = locks(svc, ana_pc.device_token);
  ASSERT_LE(l.size(), 1u);
  if (!l.empty()) {
    EXPECT_EQ(l[0]["holder"], "PC da Bia (bia@exemplo.com)");
  }
}

// Every device asks for the list every few seconds, so the service keeps
// it between changes: each change shows at once to a device that has just
// read the list.
TEST_F(SharedSpace, TheListIsNeverOlderThanTheLastChange) {
  auto products = [&](const TestDevice& d) {
    std::vector<std::string> out;
    for (const auto& l : locks(svc, d.device_token)) out.push_back(l["product"]);
    return out;
  };
  using List = std::vector<std::string>;
  EXPECT_EQ(products(ana_laptop), List{});
  ASSERT_EQ(claim(svc, space + "::x", ana_pc.device_token).status, 200);
  EXPECT_EQ(products(ana_laptop), List{space + "::x"});
  EXPECT_EQ(products(bia_pc), List{space + "::x"});
  ASSERT_EQ(release(svc, space + "::x", ana_pc.device_token).status, 200);
  EXPECT_EQ(products(bia_pc), List{});
  ASSERT_EQ(claim(svc, space + "::y", bia_pc.device_token).status, 200);
  EXPECT_EQ(locks(svc, ana_laptop.device_token)[0]["holder"], "PC da Bia (bia@exemplo.com)");
  ASSERT_EQ(release(svc, space + "::y", bia_pc.device_token).status, 200);
  EXPECT_EQ(products(ana_laptop), List{});
  // A device signed out reads nothing more, though it has just read the list.
  ASSERT_EQ(
      http_post_json(svc.url("/devices/revoke"), json{{"device_id", ana_laptop.device_id}}.dump(), ana_pc.device_token)
          .status,
      200);
  EXPECT_EQ(http_get(svc.url("/status"), ana_laptop.device_token).status, 401);
}

// A lock's expiry, which no write marks, shows too to a device that read the
// list while the lock was live (one second here: on a machine slow enough to
// take longer than that between the claim and the read, the read already
// finds it gone).
TEST_F(ShortLocks, AnExpiryShowsToADeviceThatReadTheListBefore) {
  auto products = [&](const TestDevice& d) {
    std::vector<std::string> out;
    for (const auto& l : locks(svc, d.device_token)) out.push_back(l["product"]);
    return out;
  };
  using List = std::vector<std::string>;
  const auto claimed = std::chrono::steady_clock::now();
  ASSERT_EQ(claim(svc, space + "::x", ana_pc.device_token).status, 200);
  List left = products(ana_laptop);
  if (std::chrono::steady_clock::now() - claimed < std::chrono::milliseconds(900)) {
    EXPECT_EQ(left, List{space + "::x"});
  }
  for (auto by = std::chrono::steady_clock::now() + std::chrono::seconds(4);
       !left.empty() && std::chrono::steady_clock::now() < by;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = products(ana_laptop);
  }
  EXPECT_EQ(left, List{});
}

// The list a device reads is kept between writes only until its earliest
// lock expires: at that very second the list is read again, and the lock
// that expired is gone from it while the later one stays.
TEST(StatusOnAClock, AKeptListEndsAtTheSecondItsEarliestLockExpires) {
  ServiceOnAClock svc;
  const std::string device = svc.first_device("ana@exemplo.com");
  json created = svc.post("/spaces/create",
                          {{"name", "Obra"},
                           {"kind", "pessoal"},
                           {"backend_kind", "nas"},
                           {"encrypted", false},
                           {"folders", json::array()},
                           {"gdrive_folder_id", ""}},
                          200, device);
  const std::string space = created["space"]["id"];
  const std::int64_t t0 = svc.now;
  svc.post("/claim", {{"product", space + "::x"}}, 200, device);  // until t0 + 60
  svc.now = t0 + 10;
  svc.post("/claim", {{"product", space + "::y"}}, 200, device);  // until t0 + 70
  auto listed = [&](std::int64_t at) {
    svc.now = at;
    const json reply = json::parse(http_get(svc.url("/status"), device).body);
    std::vector<std::string> out;
    for (const auto& l : reply["locks"]) out.push_back(l["product"]);
    return out;
  };
  using List = std::vector<std::string>;
  const List both{space + "::x", space + "::y"};
  EXPECT_EQ(listed(t0 + 20), both);
  EXPECT_EQ(listed(t0 + 59), both);
  EXPECT_EQ(listed(t0 + 60), List{space + "::y"});
  EXPECT_EQ(listed(t0 + 69), List{space + "::y"});
  EXPECT_EQ(listed(t0 + 70), List{});
}

}  // namespace
}  // namespace tovara::test
