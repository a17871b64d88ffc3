/*
 * Starts the program under test as a child process with a per-user environment, drives its window
 * through a WebKitWebDriver session over loopback HTTP, and inspects its X windows through one
 * shared Xlib connection. UserFolders builds the folders and environment changes that AppProcess
 * and WindowSession both pass to spawn, which lays them over the test's own environment.
 * AppProcess owns its child and reaps it in wait_exit or in its destructor. WindowSession owns the
 * driver process, and it finds the program the driver launched afterwards by scanning /proc. The X
 * helpers all go through display(), whose connection opens on first use and ignores X errors.
 */
#include "desktop/desktop_harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http.h"

extern char** environ;

namespace tovara::desktop_test {
namespace {

// Reads a whole file as bytes. A file that cannot be opened, such as opened.txt before any URL was
// recorded, yields an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts `argv` with the test's environment plus `changes`, output to files.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& changes,
            const fs::path& out, const fs::path& err) {
  // The environment is rebuilt as a map so that `changes` can override a variable or, with a
  // nullopt value, remove it. An inherited entry without '=' is dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  // envp and args point into env_strings and argv_copy, so those vectors must stay alive until
  // execve, which runs in the child's copy of them.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The output files are created 0600 and truncated, so each spawn starts with empty logs.
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // Standard input is /dev/null, so any read from it ends at once with end of file.
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // execve does no PATH lookup, so args[0] must be a path. If it fails, the only sign the parent
  // gets is exit status 127 from wait_exit.
  return pid;
}

Display* display() {
  // The lambda runs once as a static initializer. If it throws because there is no display, the
  // next call tries again.
  static Display* d = [] {
    // Windows come and go while they are looked at: a window gone between
    // two requests is no failure.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* x = XOpenDisplay(nullptr);
    if (!x) throw std::runtime_error("no X display: run the test through scripts/with-display");
    return x;
  }();
  return d;
}

// Reads the first CARDINAL item of a window property. Xlib returns format-32 data as an array of
// long, so the value is read as a long. A missing atom, a missing property, another type or an
// empty value yields nullopt. Passing True to XInternAtom keeps the atom from being created when
// no client has defined it.
std::optional<long> cardinal_property(Display* d, Window w, const char* name) {
  Atom atom = XInternAtom(d, name, True);
  if (atom == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::optional<long> out;
  if (XGetWindowProperty(d, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success && data &&
      n == 1)
    out = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  return out;
}

}  // namespace

std::string built_tovara_binary() { return std::string(TOVARA_BINARY_DIR) + "/src/app/tovara"; }
std::string tovara_binary() {
  const char* other = std::getenv("TOVARA_PROGRAM");
  // An empty TOVARA_PROGRAM counts as unset.
  return other && *other ? other : built_tovara_binary();
}
std::string window_probe_binary() { return std::string(TOVARA_BINARY_DIR) + "/tests/desktop/tovara-window-probe"; }

UserFolders::UserFolders() {
  // Every folder lies under this object's own temporary root, so two UserFolders never share a
  // runtime folder. XDG_RUNTIME_DIR must be private to its user, hence 0700.
  runtime = root.make_dir("run");
  ::chmod(runtime.c_str(), 0700);
  app = root.make_dir("appdata");
  config = root.make_dir("config");
  bin = root.make_dir("bin");
  opened = root / "opened.txt";
  // The desktop's URL handler, standing in for the browser: it records.
  fs::path xdg = bin / "xdg-open";
  // The script appends its first argument as one line to opened.txt, and opened_urls reads those
  // lines back. Because bin comes first in PATH, this script is found before any system xdg-open.
  std::ofstream(xdg) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  ::chmod(xdg.c_str(), 0755);
  // Without a PATH in the test's environment, /usr/bin:/bin follows the script folder.
  const char* path = std::getenv("PATH");
  env = {{"XDG_RUNTIME_DIR", runtime.string()},
         {"APPDATA", app.string()},
         {"XDG_CONFIG_HOME", config.string()},
         {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
         {"NO_COLOR", "1"},
         {"TOVARA_LOG", "info"},
         // No control service unless a test gives one: nothing leaves loopback.
         {"TOVARA_WORKER", "http://127.0.0.1:9"}};
}

std::vector<std::string> UserFolders::opened_urls() const {
  std::vector<std::string> out;
  std::istringstream in(slurp(opened));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

AppProcess::AppProcess(const UserFolders& user, std::vector<std::string> args, std::string program,
                       std::map<std::string, std::optional<std::string>> extra_env) {
  // The counter is shared by all AppProcess objects, so each one gets its own log files even when
  // several share one UserFolders. For example, the third one writes out-3.txt and err-3.txt.
  static int n = 0;
  ++n;
  out_file_ = user.root / ("out-" + std::to_string(n) + ".txt");
  err_file_ = user.root / ("err-" + std::to_string(n) + ".txt");
  // extra_env is applied after the user's changes, so it wins on a shared key. A nullopt value
  // removes the variable, as DISPLAY is removed for the start without a display.
  std::map<std::string, std::optional<std::string>> env(user.env.begin(), user.env.end());
  for (const auto& [k, v] : extra_env) env[k] = v;
  // The program path becomes argv[0], which spawn also hands to execve as the file to run.
  args.insert(args.begin(), program);
  pid_ = spawn(args, env, out_file_, err_file_);
}

AppProcess::~AppProcess() {
  // A child that wait_exit never saw end is killed and reaped here, so neither a running program
  // nor a zombie outlives the object.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds wait) {
  // The status is cached because the first successful waitpid reaps the child, and a later waitpid
  // on it would fail.
  if (status_) return status_;
  // With a zero wait the condition is still checked once, so wait_exit(0ms) tells without blocking
  // whether the child has already ended.
  wait_for(
      [&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        // For example, a child killed by SIGKILL (9) reports 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      wait);
  return status_;
}

void AppProcess::signal(int sig) { ::kill(pid_, sig); }
// Each call reads the file anew, so it returns whatever the child has written so far.
std::string AppProcess::out() const { return slurp(out_file_); }
std::string AppProcess::err() const { return slurp(err_file_); }

XWindows windows_of(pid_t pid) {
  Display* d = display();
  // XSync makes the server finish this connection's earlier requests before the tree is read.
  XSync(d, False);
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  XWindows out;
  // Only direct children of the root are examined. A window counts only if its _NET_WM_PID equals
  // pid and it is viewable, and one with a WM_TRANSIENT_FOR owner goes to mapped_dialogs.
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    Window w = children[i];
    auto wpid = cardinal_property(d, w, "_NET_WM_PID");
    if (!wpid || *wpid != pid) continue;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) continue;
    Window owner = None;
    if (XGetTransientForHint(d, w, &owner) && owner != None) out.mapped_dialogs.push_back(w);
    else out.mapped_main.push_back(w);
  }
  if (children) XFree(children);
  return out;
}

WindowSize window_size(unsigned long window) {
  Display* d = display();
  XSync(d, False);
  XWindowAttributes attrs;
  // A window that no longer exists gives 0 by 0 rather than an error, because the error handler
  // swallows X errors.
  if (!XGetWindowAttributes(d, window, &attrs)) return {};
  return {attrs.width, attrs.height};
}

void press_key(unsigned long window, const std::string& keysym) {
  Display* d = display();
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XSync(d, False);
  // Let GTK take the focus in before the key arrives.
  std::this_thread::sleep_for(150ms);
  // The press and release are two XTest events, and the XSync after them sends both to the server
  // before the function returns.
  KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym.c_str()));
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
}

// Sends the ICCCM WM_DELETE_WINDOW client message, which is the one a window manager sends for its
// close button. With an empty event mask, XSendEvent delivers it to the client that created the
// window. Passing False to XInternAtom creates the atoms when they are absent.
void request_close(unsigned long window) {
  Display* d = display();
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &ev);
  XSync(d, False);
}

WindowSession::WindowSession(const UserFolders& user, std::vector<std::string> extra_args, std::string binary)
    : binary_(std::move(binary)), user_(user) {
  port_ = test::free_loopback_port();
  base_ = "http://127.0.0.1:" + std::to_string(port_);
  std::map<std::string, std::optional<std::string>> env(user.env.begin(), user.env.end());
  driver_ = spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}, env, user.root / "driver-out.txt",
                  user.root / "driver-err.txt");
  // The session request is sent only once the driver's /status answers 200 on the free port,
  // within 10 s.
  if (!wait_for([&] { return test::http_get(base_ + "/status").status == 200; }, 10s))
    throw std::runtime_error("WebKitWebDriver did not start");
  // --automation always comes first and extra_args follow. For example, {"--hidden"} gives
  // ["--automation", "--hidden"].
  Json args = Json::array({"--automation"});
  for (const auto& a : extra_args) args.push_back(a);
  Json caps = {
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary_}, {"args", args}}}}}}}};
  auto reply = test::http_post_json(base_ + "/session", caps.dump());
  Json j = Json::parse(reply.body, nullptr, false);
  if (j.is_discarded() || !j["value"].contains("sessionId"))
    throw std::runtime_error("no WebDriver session: " + reply.body);
  session_ = j["value"]["sessionId"];
  // The page has loaded when the session starts (the "normal" strategy).
}

WindowSession::~WindowSession() {
  // The program's pid is looked up before the session is deleted, while the program still runs. If
  // the lookup throws, app stays -1 and no program is killed. Only the driver, which is the test's
  // own child, is reaped.
  pid_t app = -1;
  try {
    app = app_pid();
  } catch (...) {
  }
  test::HttpRequest del;
  del.method = "DELETE";
  del.url = base_ + "/session/" + session_;
  del.timeout_seconds = 5;
  test::http_request(del);
  if (app > 0) ::kill(app, SIGKILL);
  ::kill(driver_, SIGKILL);
  int st;
  ::waitpid(driver_, &st, 0);
}

// Only POST carries a JSON body. The reply's value member is returned whether it holds a result or
// an error object, and a reply without one gives null. Only a reply that is not JSON throws.
Json WindowSession::command(const std::string& method, const std::string& path, const Json& body) {
  test::HttpRequest r;
  r.method = method;
  r.url = base_ + "/session/" + session_ + path;
  if (method == "POST") {
    r.body = body.dump();
    r.headers = {{"Content-Type", "application/json"}};
  }
  auto reply = test::http_request(r);
  Json j = Json::parse(reply.body, nullptr, false);
  if (j.is_discarded()) throw std::runtime_error("WebDriver reply is no JSON: " + reply.body);
  return j["value"];
}

Json WindowSession::execute(const std::string& script, const Json& args) {
  Json v = command("POST", "/execute/sync", {{"script", script}, {"args", args}});
  // WebDriver reports a script failure as a value object with an error member, and this turns it
  // into an exception.
  if (v.is_object() && v.contains("error")) throw std::runtime_error("script: " + v.dump());
  return v;
}

Json WindowSession::execute_async(const std::string& script, const Json& args) {
  Json v = command("POST", "/execute/async", {{"script", script}, {"args", args}});
  if (v.is_object() && v.contains("error")) throw std::runtime_error("script: " + v.dump());
  return v;
}

// get throws when the value is not a string, for instance when it is an error object.
std::string WindowSession::url() { return command("GET", "/url").get<std::string>(); }

void WindowSession::click(const std::string& css) {
  Json el = command("POST", "/element", {{"using", "css selector"}, {"value", css}});
  if (!el.is_object() || el.empty() || el.contains("error")) throw std::runtime_error("no element " + css);
  // The element reply holds a single member, keyed by the element reference name. begin() takes
  // its value, the id, without naming the key.
  std::string id = el.begin().value().get<std::string>();
  Json v = command("POST", "/element/" + id + "/click", Json::object());
  if (v.is_object() && v.contains("error")) throw std::runtime_error("click: " + v.dump());
}

// Base64 decoding: each character adds 6 bits to val, and a byte is emitted once 8 bits are
// pending. Because bits starts at -8, two characters bring it to 4, and then (val >> 4) is the
// first byte. Four characters make three bytes. Padding '=' and line breaks are skipped.
std::string WindowSession::screenshot_png() {
  std::string b64 = command("GET", "/screenshot").get<std::string>();
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : b64) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else continue;
    val = (val << 6) + d;
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// The driver starts the program, so its pid comes from /proc. A match is a numeric entry whose exe
// link equals binary_ exactly and whose environment contains this user's XDG_RUNTIME_DIR. That
// folder differs for each UserFolders. Unreadable links give an empty path through the error_code
// overload instead of throwing.
pid_t WindowSession::app_pid() {
  const std::string marker = "XDG_RUNTIME_DIR=" + user_.runtime.string();
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) != fs::path(binary_)) continue;
    std::string env = slurp(e.path() / "environ");
    std::istringstream in(env);
    for (std::string kv; std::getline(in, kv, '\0');)
      if (kv == marker) return std::stoi(name);
  }
  throw std::runtime_error("the program the driver started is not running");
}

}  // namespace tovara::desktop_test
