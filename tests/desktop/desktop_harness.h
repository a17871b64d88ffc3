// Running the real desktop program for a test, inside the display and the
// session bus that scripts/with-display gives each test: the program as a
// child with a private runtime, data and configuration folder, the window
// driven through WebKitWebDriver, and the X server asked about its windows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace tovara::desktop_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The program under test: the build's, or the one TOVARA_PROGRAM names (an
// unpacked package's usr/bin/tovara, its window module in usr/lib/tovara/).
std::string tovara_binary();
// The build's own program, whatever TOVARA_PROGRAM says.
std::string built_tovara_binary();
// The window program with a stand-in command layer (window_probe_main.cc).
std::string window_probe_binary();

// Folders of one user of the program: XDG_RUNTIME_DIR (0700), APPDATA,
// XDG_CONFIG_HOME, and a PATH whose xdg-open records what it was given.
struct UserFolders {
  UserFolders();
  test::TempDir root{"tovara-desk-"};
  fs::path runtime, app, config, bin, opened;
  std::map<std::string, std::string> env;  // the program's environment changes
  // The URLs the program handed to xdg-open so far.
  std::vector<std::string> opened_urls() const;
  fs::path autostart_file() const { return config / "autostart" / "com.quenmoor.sync.desktop"; }
};

// The program as a child of the test, its output in files.
class AppProcess {
 public:
  AppProcess(const UserFolders& user, std::vector<std::string> args, std::string program = tovara_binary(),
             std::map<std::string, std::optional<std::string>> extra_env = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the process ended within `wait` (a signal counts
  // as 128 + its number), or none.
  std::optional<int> wait_exit(std::chrono::milliseconds wait);
  void signal(int sig);
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_file_, err_file_;
};

// Waits for `cond` up to `wait`, checking every 20 ms.
template <class F>
bool wait_for(F&& cond, std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The program's top-level X windows that are mapped now: main windows and,
// separately, dialogs (windows transient for another).
struct XWindows {
  std::vector<unsigned long> mapped_main, mapped_dialogs;
};
XWindows windows_of(pid_t pid);
// The size of a window's content area, in pixels.
struct WindowSize {
  int width = 0, height = 0;
};
WindowSize window_size(unsigned long window);
// Gives the window the keyboard focus and presses and releases one key
// (an X keysym name such as "Return" or "Escape").
void press_key(unsigned long window, const std::string& keysym);
// Asks the window to close as the window manager's close button does.
void request_close(unsigned long window);

// A WebKitWebDriver session on the real window: the driver starts the
// program (with --automation) in the user's environment.
class WindowSession {
 public:
  explicit WindowSession(const UserFolders& user, std::vector<std::string> extra_args = {},
                         std::string binary = tovara_binary());
  ~WindowSession();
  WindowSession(const WindowSession&) = delete;
  WindowSession& operator=(const WindowSession&) = delete;

  // The page's result of a script (its "return" value); throws on an error.
  Json execute(const std::string& script, const Json& args = Json::array());
  // An asynchronous script: the page calls arguments[arguments.length-1].
  Json execute_async(const std::string& script, const Json& args = Json::array());
  // Every WebDriver reply, errors included (for calls made while a dialog
  // is open).
  Json command(const std::string& method, const std::string& path, const Json& body = Json::object());
  std::string url();
  void click(const std::string& css);
  std::string screenshot_png();
  // The program the driver started.
  pid_t app_pid();

 private:
  pid_t driver_ = -1;
  int port_ = 0;
  std::string base_, session_;
  std::string binary_;
  const UserFolders& user_;
};

}  // namespace tovara::desktop_test
