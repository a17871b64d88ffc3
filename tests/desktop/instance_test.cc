// The program's life as a desktop program: one instance per user, the
// hand-over of a second start, start at login, the fatal start without a
// display, and the end on the desktop's log-out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop/desktop_harness.h"
#include "platform/autostart_entry.h"

namespace tovara::desktop_test {
namespace {

// The set-up has run once the start-at-login entry is written.
bool set_up(const UserFolders& user) { return fs::exists(user.autostart_file()); }

TEST(SecondStart, HandsOverToTheRunningInstanceAndOneShotModesRunBeside) {
  UserFolders user;
  AppProcess first(user, {"--hidden"});
  ASSERT_TRUE(wait_for([&] { return set_up(user); }, 20s)) << first.err();
  EXPECT_TRUE(windows_of(first.pid()).mapped_main.empty()) << "--hidden showed the window";

  // --hidden on the second start changes nothing: the first shows itself.
  AppProcess second(user, {"--hidden"});
  EXPECT_EQ(second.wait_exit(15s), 0) << second.err();
  EXPECT_TRUE(wait_for([&] { return windows_of(first.pid()).mapped_main.size() == 1; }, 5s));
  EXPECT_TRUE(windows_of(second.pid()).mapped_main.empty());

  AppProcess enforce(user, {"--enforce-once"});
  EXPECT_EQ(enforce.wait_exit(30s), 0) << enforce.err();
  EXPECT_EQ(enforce.out().find("ENFORCE OK"), enforce.out().size() - std::string("ENFORCE OK\n").size())
      << enforce.out();
  EXPECT_FALSE(first.wait_exit(0ms).has_value()) << "the first instance ended";
}

TEST(SecondStart, AKilledInstanceLeavesNoGuardBehind) {
  UserFolders user;
  {
    AppProcess first(user, {"--hidden"});
    ASSERT_TRUE(wait_for([&] { return set_up(user); }, 20s)) << first.err();
    first.signal(SIGKILL);
    ASSERT_EQ(first.wait_exit(5s), 128 + SIGKILL);
  }
  ASSERT_TRUE(fs::exists(user.runtime / "tovara" / "com.quenmoor.sync.sock"));
  AppProcess next(user, {});
  EXPECT_TRUE(wait_for([&] { return windows_of(next.pid()).mapped_main.size() == 1; }, 20s)) << next.err();
  EXPECT_FALSE(next.wait_exit(0ms).has_value()) << next.err();
}

TEST(Start, WithoutADisplayEndsWith101AndOneMessage) {
  UserFolders user;
  AppProcess app(user, {}, tovara_binary(), {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(app.wait_exit(20s), 101);
  std::string err = app.err();
  EXPECT_EQ(err.rfind("erro ao iniciar o Tovara: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_FALSE(set_up(user)) << "a failed start wrote the start-at-login entry";
}

TEST(Start, TheDesktopsLogOutEndsItLikeSair) {
  UserFolders user;
  AppProcess app(user, {"--hidden"});
  ASSERT_TRUE(wait_for([&] { return set_up(user); }, 20s)) << app.err();
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(20s), 0) << app.err();
}

TEST(Start, StartAtLoginIsWrittenAtEveryStartWithTheProgramQuoted) {
  UserFolders user;
  // The program installed in a folder with a blank (its window module
  // beside it), an rclone beside it.
  fs::path dir = user.root / "Meus Programas" / "bin";
  fs::create_directories(dir);
  fs::copy_file(built_tovara_binary(), dir / "tovara");
  fs::copy_file(fs::path(built_tovara_binary()).parent_path() / "tovara-window.so", dir / "tovara-window.so");
  ::chmod((dir / "tovara").c_str(), 0755);
  std::ofstream(dir / "rclone") << "#!/bin/sh\nexit 0\n";
  ::chmod((dir / "rclone").c_str(), 0755);
  const std::string expected_exec = "Exec=\"" + (dir / "tovara").string() + "\" --hidden\n";

  for (int start = 0; start < 2; ++start) {
    AppProcess app(user, {"--hidden"}, (dir / "tovara").string(), {{"TOVARA_RCLONE", "/usr/bin/rclone"}});
    ASSERT_TRUE(wait_for([&] { return set_up(user); }, 20s)) << app.err();
    std::ifstream in(user.autostart_file());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find(expected_exec), std::string::npos) << text;
    EXPECT_NE(app.out().find("rclone embutido p=\"" + (dir / "rclone").string() + "\""), std::string::npos)
        << app.out();
    app.signal(SIGTERM);
    ASSERT_EQ(app.wait_exit(20s), 0);
    // Removed by hand: back at the next start.
    fs::remove(user.autostart_file());
  }
}

// Tried from the checkout (scripts/run-desktop), the program leaves the
// person's login as it found it: no entry where there was none, and the
// installed program's entry, when there is one, untouched.
TEST(Start, ATrialRunLeavesTheStartAtLoginAsItFoundIt) {
  const std::string installed = autostart_entry_text("Tovara", "/usr/bin/tovara", {"--hidden"});
  for (bool had_entry : {false, true}) {
    SCOPED_TRACE(had_entry ? "with the installed program's entry" : "without an entry");
    UserFolders user;
    if (had_entry) {
      fs::create_directories(user.autostart_file().parent_path());
      std::ofstream(user.autostart_file()) << installed;
    }
    AppProcess app(user, {}, tovara_binary(), {{"TOVARA_NO_AUTOSTART", "1"}});
    // The window is shown at the end of the set-up, after start at login.
    ASSERT_TRUE(wait_for([&] { return windows_of(app.pid()).mapped_main.size() == 1; }, 20s)) << app.err();
    if (had_entry) {
      std::ifstream in(user.autostart_file());
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), installed);
    } else {
      EXPECT_FALSE(fs::exists(user.autostart_file().parent_path())) << "an autostart folder was made";
    }
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(20s), 0) << app.err();
  }
}

// The layout `cmake --install` makes (and the Debian package holds):
// <prefix>/bin/tovara with its window module in <prefix>/lib/tovara/. The
// program laid out so from the build, or the unpacked package's that
// TOVARA_PROGRAM names.
TEST(Start, AnInstalledProgramLoadsItsModuleFromLibAndStartsAtLoginFromWhereItIs) {
  UserFolders user;
  fs::path program = tovara_binary();
  if (program == built_tovara_binary()) {
    fs::path prefix = user.root / "usr";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "lib" / "tovara");
    program = prefix / "bin" / "tovara";
    fs::copy_file(built_tovara_binary(), program);
    ::chmod(program.c_str(), 0755);
    fs::copy_file(fs::path(built_tovara_binary()).parent_path() / "tovara-window.so",
                  prefix / "lib" / "tovara" / "tovara-window.so");
  }
  const fs::path module = program.parent_path().parent_path() / "lib" / "tovara" / "tovara-window.so";
  ASSERT_FALSE(fs::exists(program.parent_path() / "tovara-window.so")) << "a module beside the program";

  AppProcess app(user, {}, program.string());
  ASSERT_TRUE(wait_for([&] { return set_up(user); }, 20s)) << app.err();
  EXPECT_TRUE(wait_for([&] { return windows_of(app.pid()).mapped_main.size() == 1; }, 20s)) << app.err();
  auto read_all = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  std::string text = read_all(user.autostart_file());
  EXPECT_NE(text.find("\nExec=" + exec_argument(program.string()) + " --hidden\n"), std::string::npos) << text;
  std::string maps = read_all("/proc/" + std::to_string(app.pid()) + "/maps");
  EXPECT_NE(maps.find(fs::canonical(module).string()), std::string::npos)
      << "the module was not loaded from " << module;
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(20s), 0) << app.err();
}

}  // namespace
}  // namespace tovara::desktop_test
