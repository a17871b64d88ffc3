#include "sync/failing_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "platform/process.h"
#include "sync/local_space_testing.h"

namespace tovara {
namespace {

using synctest::write_text;
namespace fs = std::filesystem;

// A file set aside is left out of later runs by a pattern that matches it
// and nothing else, whatever rclone's pattern language makes of its name:
// asked of real rclone, beside names its unescaped pattern would match.
TEST(FailingFiles, TheExclusionOfAFileSetAsideMatchesOnlyIt) {
  struct Case {
    std::string name;
    std::vector<std::string> lookalikes;  // what the name matches as a pattern
  } cases[] = {
      {"nota [v2].txt", {"nota v.txt", "nota 2.txt"}},
      {"a{b}.txt", {"ab.txt"}},
      {"a{b,c}.txt", {"ab.txt", "ac.txt"}},
      {"x*y.txt", {"xay.txt"}},
      {"q?.txt", {"qa.txt"}},
      {"b\\c.txt", {"bc.txt"}},
      {"pasta [1]/f.txt", {"pasta 1/f.txt"}},
      {"**/todos.txt", {"sub/todos.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp{"tovara-exclude-"};
    write_text(tmp.path() / c.name, "x");
    for (const auto& other : c.lookalikes) write_text(tmp.path() / other, "y");
    ProcessSpec lsf;
    lsf.program = "rclone";
    lsf.args = {"lsf",       "-R",        "--files-only",           "--config",
                "/dev/null", "--exclude", anchored_pattern(c.name), tmp.path().string()};
    auto out = run_process(lsf);
    ASSERT_TRUE(out.ok()) << out.error().text();
    ASSERT_TRUE(out->status.success()) << out->err;
    std::vector<std::string> listed;
    std::istringstream lines(out->out);
    for (std::string line; std::getline(lines, line);) listed.push_back(line);
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> want = c.lookalikes;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want);
  }
}

}  // namespace
}  // namespace tovara
