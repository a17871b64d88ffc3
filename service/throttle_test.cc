// The back-off of guessing, with the clock given: free failures, then waits
// that double up to the cap; attempts while waiting are not counted; the
// table of addresses ages in order and stays bounded; and an owner whose
// account strangers guess at from several addresses still gets in.
#include "throttle.h"

#include <gtest/gtest.h>

#include "accounts.h"
#include "db.h"
#include "hash_gate.h"
#include "server_key.h"
#include "support/temp_dir.h"

namespace tovara::service {
namespace {

TEST(Backoff, FreeFailuresThenDoublingWaitsUpToTheCap) {
  struct {
    std::int64_t failures, wait;
  } cases[] = {{0, 0}, {2, 0}, {3, 1}, {4, 2}, {5, 4}, {9, 64}, {13, 900}, {40, 900}, {1000000, 900}};
  for (const auto& c : cases) EXPECT_EQ(backoff_seconds(c.failures, 3, 900), c.wait) << c.failures;
}

TEST(SourceThrottle, WaitsGrowAndASuccessGivesItsCountBack) {
  SourceThrottle t(3, 900);
  const std::int64_t t0 = 1000;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.begin("a", t0)) << i;
  EXPECT_FALSE(t.begin("a", t0));      // waits 1 s after the third,
  EXPECT_FALSE(t.begin("a", t0 + 1));  // a whole second, whenever in t0 it began
  EXPECT_TRUE(t.begin("b", t0));       // another address is on its own
  EXPECT_TRUE(t.begin("a", t0 + 2));   // judged: the fourth failure
  EXPECT_FALSE(t.begin("a", t0 + 4));  // now 2 s
  EXPECT_TRUE(t.begin("a", t0 + 5));
  t.succeeded("a");                    // that one was right: back to four failures,
  EXPECT_FALSE(t.begin("a", t0 + 7));  // whose wait (2 s) runs from the last attempt
  EXPECT_TRUE(t.begin("a", t0 + 8));
}

TEST(SourceThrottle, LookUpsOfOtherEmailsHaveTheirOwnCount) {
  SourceThrottle t(2, 900);
  EXPECT_TRUE(t.begin_lookup("a", "1@x", 1000));
  EXPECT_TRUE(t.begin_lookup("a", "2@x", 1000));
  EXPECT_FALSE(t.begin_lookup("a", "3@x", 1000));
  EXPECT_TRUE(t.begin_lookup("a", "1@x", 1000));  // one it looked up lately tells it nothing new
  EXPECT_TRUE(t.begin_lookup("b", "3@x", 1000));  // another address is on its own
  EXPECT_TRUE(t.begin("a", 1000));                // guessing is counted apart
  t.succeeded("a");                               // a sign-in gives a look-up back too
  EXPECT_TRUE(t.begin_lookup("a", "3@x", 1000));
  EXPECT_FALSE(t.begin_lookup("a", "4@x", 1000));
}

TEST(SourceThrottle, AddressesOfOneIpv6NetworkShareACount) {
  struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
      {"unix", "unix"},
  };
  for (const auto& c : cases) EXPECT_EQ(source_key(c.address), c.key) << c.address;

  SourceThrottle t(2, 900);
  EXPECT_TRUE(t.begin("2001:db8:1:2::1", 1000));
  EXPECT_TRUE(t.begin("2001:db8:1:2::2", 1000));
  EXPECT_FALSE(t.begin("2001:db8:1:2:ffff::3", 1000));  // a new address of the same /64
  EXPECT_TRUE(t.begin("2001:db8:1:3::1", 1000));        // the next network is another subscriber
  EXPECT_EQ(t.size(), 2u);
}

TEST(SourceThrottle, TheTableForgetsInTimeOrderAndStaysBounded) {
  SourceThrottle t(1, 900, 3);
  const std::int64_t t0 = 1000;
  for (const char* a : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) EXPECT_TRUE(t.begin(a, t0)) << a;  // each waits 1 s
  EXPECT_TRUE(t.begin("192.0.2.4", t0 + 1));  // over the bound: the one counted longest ago (.1) goes
  EXPECT_EQ(t.size(), 3u);
  EXPECT_FALSE(t.begin("192.0.2.2", t0 + 1));  // the others keep their waits,
  EXPECT_FALSE(t.begin("192.0.2.3", t0 + 1));
  EXPECT_TRUE(t.begin("192.0.2.1", t0 + 1));  // while .1 starts again from nothing
  EXPECT_FALSE(t.begin("192.0.2.1", t0 + 1));
  EXPECT_EQ(t.size(), 3u);

  // A day later every one of them is forgotten, not just once the table is full.
  EXPECT_TRUE(t.begin("198.51.100.1", t0 + 1 + kForgetSourceSeconds + 1));
  EXPECT_EQ(t.size(), 1u);
}

// Strangers guess at the owner's account, ten times a second in all, for
// as long as they like; the owner tries every 15 s with the right password.
// From four addresses they keep a newcomer out for a few minutes at most;
// from however many, an owner at an address the account was signed into
// from before gets in at once. The clock is the test's.
TEST(OwnerUnderAttack, GetsInWhileStrangersKeepGuessing) {
  struct {
    const char* name;
    int addresses;
    bool owner_known;
    std::int64_t within;
  } cases[] = {
      {"four addresses, an owner on a new address", 4, false, 240},
      {"a thousand addresses, an owner where it signed in before", 1000, true, 0},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    Settings settings;
    settings.data_dir = (dir / "data").string();
    std::filesystem::create_directories(settings.data_dir);
    Db db(settings.data_dir, 2);
    ServerKeys keys;
    SourceThrottle sources(settings.max_failures, settings.lockout_seconds);
    HashGate hashes(1);
    std::int64_t now = 1'000'000;
    Context ctx{settings, db, "", [&now] { return now; }, keys, sources, hashes, ""};
    Conn conn = db.acquire();
    conn.prepare(
            "INSERT INTO accounts (email, name, password_hash, confirmed, created_at) VALUES ('a@x', 'A', '', 1, 0)")
        .run();
    const std::int64_t account = 1;
    const std::string owner = "2001:db8:9::1";
    if (c.owner_known) {
      begin_attempt(ctx, conn, owner, account);
      attempt_succeeded(ctx, conn, owner, account);
    }
    // Whether the attempt was judged.
    auto attempt = [&](const std::string& source) {
      try {
        begin_attempt(ctx, conn, source, account);
        return true;
      } catch (const Refusal& r) {
        EXPECT_EQ(r.status, 429);
        return false;
      }
    };
    const std::int64_t start = now + 3600;
    std::int64_t owner_in = -1;
    // Tenths of a second, for ten minutes at most; the owner from the 30th second.
    for (int tick = 0; tick < 6000 && owner_in < 0; ++tick) {
      now = start + tick / 10;
      int n = tick % c.addresses;
      attempt("10." + std::to_string(n / 65536) + "." + std::to_string(n / 256 % 256) + "." +
              std::to_string(n % 256));  // wrong whenever judged
      if (tick >= 300 && tick % 150 == 0 && attempt(owner)) {
        attempt_succeeded(ctx, conn, owner, account);
        owner_in = now - (start + 30);
      }
    }
    ASSERT_GE(owner_in, 0) << c.name << ": the owner never got in";
    EXPECT_LE(owner_in, c.within) << c.name;
  }
}

}  // namespace
}  // namespace tovara::service
