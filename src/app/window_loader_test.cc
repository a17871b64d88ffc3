// The windowed mode's window module: where it is looked for, what a start
// without a loadable one says, and that the one-shot modes never load it
// nor the window's libraries. Each run is the real program without a
// display: with its module loaded, the window's own start fails first at
// the display.
#include "app/window_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace tovara {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path(TOVARA_BINARY_DIR) / "src" / "app" / "tovara";
const fs::path kModule = kProgram.parent_path() / kWindowModuleFile;
constexpr const char* kReachedTheDisplay = "não foi possível abrir a tela";

void copy_program(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(kProgram, to);
  ::chmod(to.c_str(), 0755);
}

void copy_module(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(kModule, to);
}

// The module as another build would have made it: the same bytes but for
// its GNU build id (the note's header, "GNU", then the id's 20 bytes).
void copy_module_of_another_build(const fs::path& to) {
  std::string bytes = test::read_file(kModule);
  const std::string header("\x04\0\0\0\x14\0\0\0\x03\0\0\0GNU\0", 16);
  std::size_t at = bytes.find(header);
  ASSERT_NE(at, std::string::npos) << "no GNU build id in " << kModule;
  bytes[at + header.size()] ^= 0x5a;
  fs::create_directories(to.parent_path());
  std::ofstream(to, std::ios::binary) << bytes;
}

ProcessOutput run(const fs::path& program, std::vector<std::string> args, std::vector<EnvChange> env = {},
                  std::optional<fs::path> cwd = std::nullopt) {
  ProcessSpec cmd;
  cmd.program = program.string();
  cmd.args = std::move(args);
  cmd.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  cmd.env.insert(cmd.env.end(), env.begin(), env.end());
  cmd.cwd = std::move(cwd);
  auto out = run_process(cmd);
  if (!out.ok()) {
    ADD_FAILURE() << program << ": " << out.error().text();
    return {};
  }
  return *out;
}

TEST(WindowModule, IsLookedForBesideTheProgramThenInLibTovaraAndNowhereElse) {
  struct Case {
    const char* layout;
    std::function<void(const fs::path& root)> make;  // the program is root/bin/tovara
    std::string said;                                // after "erro ao iniciar o Tovara: "
  } cases[] = {
      {"module beside the program", [](const fs::path& root) { copy_module(root / "bin" / kWindowModuleFile); },
       kReachedTheDisplay},
      {"installed: ../lib/tovara",
       [](const fs::path& root) { copy_module(root / "lib" / "tovara" / kWindowModuleFile); }, kReachedTheDisplay},
      {"only in the working folder and on LD_LIBRARY_PATH",
       [](const fs::path& root) { copy_module(root / "cwd" / kWindowModuleFile); },
       "bin/tovara-window.so: cannot open shared object file"},
      {"a broken one beside, a good one installed",
       [](const fs::path& root) {
         std::ofstream(root / "bin" / kWindowModuleFile) << std::string(4096, 'x');
         copy_module(root / "lib" / "tovara" / kWindowModuleFile);
       },
       "bin/tovara-window.so: invalid ELF header"},
      {"one of another build beside",
       [](const fs::path& root) { copy_module_of_another_build(root / "bin" / kWindowModuleFile); },
       "bin/tovara-window.so: o módulo da janela é de outra compilação"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    test::TempDir root("window-module-");
    copy_program(root / "bin" / "tovara");
    root.make_dir("cwd");
    c.make(root.path());
    ProcessOutput out =
        run(root / "bin" / "tovara", {"--hidden"}, {{"LD_LIBRARY_PATH", (root / "cwd").string()}}, root / "cwd");
    EXPECT_EQ(out.status, (ExitStatus{true, 101})) << out.err;
    EXPECT_EQ(out.err.rfind("erro ao iniciar o Tovara: ", 0), 0u) << out.err;
    EXPECT_NE(out.err.find(c.said), std::string::npos) << out.err;
    EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
  }
}

// The shared objects a run of the program loaded, as the dynamic loader
// reports them (LD_DEBUG=files), by file name.
std::set<std::string> loaded_objects(const std::string& loader_report) {
  static const std::regex file_line(R"(file=(\S+) \[\d+\];  (needed|dynamically loaded) by)");
  std::set<std::string> names;
  for (std::sregex_iterator it(loader_report.begin(), loader_report.end(), file_line), end; it != end; ++it)
    names.insert(fs::path((*it)[1].str()).filename().string());
  return names;
}

std::vector<std::string> window_libraries(const std::set<std::string>& loaded) {
  static const std::regex window(R"(^(tovara-window\.so|lib(gtk|gdk|webkit|javascriptcore|ayatana-appindicator).*))");
  std::vector<std::string> out;
  for (const auto& name : loaded)
    if (std::regex_search(name, window)) out.push_back(name);
  return out;
}

TEST(WindowModule, OnlyTheWindowedModeLoadsItAndTheWindowsLibraries) {
  struct Case {
    std::vector<std::string> args;
    bool window;
  } cases[] = {
      {{"--sync-once"}, false},
      {{"--enforce-once"}, false},
      {{"--hidden"}, true},  // the check itself sees them when they are there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProcessOutput out = run(kProgram, c.args, {{"LD_DEBUG", "files"}});
    std::vector<std::string> window = window_libraries(loaded_objects(out.err));
    if (c.window) {
      EXPECT_EQ(out.status, (ExitStatus{true, 101})) << out.err;
      EXPECT_NE(std::find(window.begin(), window.end(), "tovara-window.so"), window.end()) << out.err;
      EXPECT_NE(std::find(window.begin(), window.end(), "libgtk-3.so.0"), window.end()) << out.err;
    } else {
      EXPECT_TRUE(out.status.success()) << out.err;
      EXPECT_EQ(window, std::vector<std::string>{}) << ::testing::PrintToString(window);
    }
  }
}

}  // namespace
}  // namespace tovara
