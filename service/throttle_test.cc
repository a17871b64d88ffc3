// The back-off of guessing, with the clock given: free failures, then waits
// that double up to the cap; attempts while waiting are not counted; the
// table of addresses ages in order and stays bounded; and an owner whose
// account strangers guess at from several addresses still gets in.
#include "throttle.h"

#include <gtest/gtest.h>

#include "accounts.h"
#include "db.h"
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

// Strangers guess wrong passwords at the owner's account for ten minutes,
// from a few addresses or many, each time the account's wait ends or ten
// times a second; the owner tries every 15 s with the right password and a
// current code, each time from a new address, or from one it signed in
// from before the service restarted. The owner is in within four minutes
// (at the first try, in fact: wrong passwords do not hold a right one).
// Someone who has the password is held by the account's wait all the same:
// a few code guesses a minute at most, wherever they come from. The clock
// is the test's; the throttle is started anew after the owner's first
// sign-in, as after a restart.
TEST(OwnerUnderAttack, GetsInWhileStrangersKeepGuessing) {
  enum class Strangers { at_each_wait_end, ten_a_second };
  struct {
    const char* name;
    int addresses;
    Strangers pace;
    bool owner_known;
  } cases[] = {
      {"four addresses, each time the account's wait ends", 4, Strangers::at_each_wait_end, false},
      {"fifteen addresses, each time the account's wait ends", 15, Strangers::at_each_wait_end, false},
      {"four addresses, ten guesses a second", 4, Strangers::ten_a_second, false},
      {"a thousand addresses, an owner where it signed in before a restart", 1000, Strangers::ten_a_second, true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    Settings settings;
    settings.data_dir = (dir / "data").string();
    std::filesystem::create_directories(settings.data_dir);
    Db db(settings.data_dir, 2);
    ServerKeys keys;
    std::int64_t now = 1'000'000;
    auto throttle = std::make_unique<SourceThrottle>(settings.max_failures, settings.lockout_seconds);
    auto context = [&] { return Context{settings, db, "", [&now] { return now; }, keys, *throttle, ""}; };
    Conn conn = db.acquire();
    conn.prepare(
            "INSERT INTO accounts (email, name, password_hash, confirmed, created_at) VALUES ('a@x', 'A', '', 1, 0)")
        .run();
    const std::int64_t account = 1;
    const std::string home = "2001:db8:9::1";
    if (c.owner_known) {
      Context ctx = context();
      attempt_succeeded(ctx, conn, begin_attempt(ctx, conn, home, account, Hold::password));
      throttle = std::make_unique<SourceThrottle>(settings.max_failures, settings.lockout_seconds);
    }
    Context ctx = context();
    auto locked_until = [&] {
      auto st = conn.prepare("SELECT locked_until FROM accounts WHERE id = 1");
      st.step();
      return st.integer(0);
    };
    // A login with a wrong password: counted, judged, refused.
    auto stranger = [&](const std::string& source) {
      try {
        begin_attempt(ctx, conn, source, account, Hold::password);
        return true;
      } catch (const Refusal& r) {
        EXPECT_EQ(r.status, 429);
        return false;
      }
    };
    // A login with the right password and a current code: in, or refused.
    auto owner = [&](const std::string& source) {
      try {
        Attempt at = begin_attempt(ctx, conn, source, account, Hold::password);
        second_part(ctx, conn, at);
        attempt_succeeded(ctx, conn, at);
        return true;
      } catch (const Refusal& r) {
        EXPECT_EQ(r.status, 429);
        return false;
      }
    };
    auto address = [](int n) {
      return "10." + std::to_string(n / 65536) + "." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256);
    };
    const std::int64_t start = now + 3600;
    std::int64_t owner_in = -1;
    int guesses = 0, tries = 0;
    // Tenths of a second, for ten minutes; the owner from the 30th second.
    for (int tick = 0; tick < 6000; ++tick) {
      now = start + tick / 10;
      if (c.pace == Strangers::ten_a_second) {
        guesses += stranger(address(tick % c.addresses));
      } else if (tick % 10 == 0 && locked_until() < now) {
        // The first address whose own wait is over guesses.
        for (int n = 0; n < c.addresses && !stranger(address(n)); ++n) {
        }
        ++guesses;
      }
      if (owner_in < 0 && tick >= 300 && tick % 150 == 0) {
        ++tries;
        if (owner(c.owner_known ? home : "2001:db8:" + std::to_string(100 + tries) + "::1")) {
          owner_in = now - (start + 30);
        }
      }
    }
    ASSERT_GE(owner_in, 0) << c.name << ": the owner never got in, " << tries << " tries";
    EXPECT_LE(owner_in, 240) << c.name;
    EXPECT_GT(guesses, 0) << c.name;
  }

  // Someone with the password, from a thousand addresses: what is judged
  // of its codes is a few a minute, and an owner on a new address waits
  // too; where the owner signed in before a restart, it does not.
  test::TempDir dir;
  Settings settings;
  settings.data_dir = (dir / "data").string();
  std::filesystem::create_directories(settings.data_dir);
  Db db(settings.data_dir, 2);
  ServerKeys keys;
  std::int64_t now = 2'000'000;
  Conn conn = db.acquire();
  conn.prepare("INSERT INTO accounts (email, name, password_hash, confirmed, created_at) VALUES ('a@x', 'A', '', 1, 0)")
      .run();
  const std::string home = "2001:db8:9::1";
  {
    SourceThrottle before(settings.max_failures, settings.lockout_seconds);
    Context ctx{settings, db, "", [&now] { return now; }, keys, before, ""};
    attempt_succeeded(ctx, conn, begin_attempt(ctx, conn, home, 1, Hold::password));
  }
  SourceThrottle throttle(settings.max_failures, settings.lockout_seconds);
  Context ctx{settings, db, "", [&now] { return now; }, keys, throttle, ""};
  auto right_password = [&](const std::string& source) {
    Attempt at = begin_attempt(ctx, conn, source, 1, Hold::password);
    second_part(ctx, conn, at);
    return at;
  };
  int judged = 0;
  for (int tick = 0; tick < 6000; ++tick) {
    now = 2'000'000 + tick / 10;
    try {
      right_password("10.1." + std::to_string(tick % 1000 / 256) + "." + std::to_string(tick % 256));
      ++judged;  // its code is judged now (and is wrong)
    } catch (const Refusal& r) {
      EXPECT_EQ(r.status, 429);
    }
  }
  // Ten free, then 1 + 2 + ... + 32 s and a minute each: about twenty in ten minutes.
  EXPECT_LE(judged, settings.max_failures + 20);
  EXPECT_THROW(right_password("2001:db8:77::1"), Refusal);
  attempt_succeeded(ctx, conn, right_password(home));
}

// The routes that take a code alone (a password reset, new recovery codes)
// refuse everyone while the account waits, without judging the code, but
// its owner at an address it signed in from lately, as the password login
// does.
TEST(OwnerUnderAttack, TheAccountsWaitLeavesItsKnownAddressesAloneOnTheCodeRoutes) {
  test::TempDir dir;
  Settings settings;
  settings.data_dir = (dir / "data").string();
  std::filesystem::create_directories(settings.data_dir);
  Db db(settings.data_dir, 2);
  ServerKeys keys;
  std::int64_t now = 3'000'000;
  SourceThrottle throttle(settings.max_failures, settings.lockout_seconds);
  Context ctx{settings, db, "", [&now] { return now; }, keys, throttle, ""};
  Conn conn = db.acquire();
  conn.prepare("INSERT INTO accounts (email, name, password_hash, confirmed, created_at) VALUES ('a@x', 'A', '', 1, 0)")
      .run();
  const std::string home = "2001:db8:9::1";
  attempt_succeeded(ctx, conn, begin_attempt(ctx, conn, home, 1, Hold::password));
  conn.prepare("UPDATE accounts SET locked_until = ?1 WHERE id = 1").bind(now + 600).run();
  now += 1;
  for (Hold hold : {Hold::code, Hold::password}) {
    SCOPED_TRACE(hold == Hold::code ? "code alone" : "password");
    Attempt at = begin_attempt(ctx, conn, home, 1, hold);
    EXPECT_FALSE(at.account_waited);
  }
  try {
    begin_attempt(ctx, conn, "10.9.9.9", 1, Hold::code);
    ADD_FAILURE() << "a stranger's code was judged while the account waits";
  } catch (const Refusal& r) {
    EXPECT_EQ(r.status, 429);
  }
}

}  // namespace
}  // namespace tovara::service
