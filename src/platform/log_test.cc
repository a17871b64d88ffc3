/*
 * Tests the logging module: filter matching and parse failures, the environment fallback, the
 * exact line layout, quoting, colour escapes, concurrent writes, a closed reader, and single
 * installation of the global logger. The writer tests give a Logger one end of a pipe, and where
 * output is checked a reader thread drains the other end. The install test relies on a fresh
 * process, because the global logger cannot be removed once set.
 */
#include "platform/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/broken_pipe.h"
#include "support/scoped_env.h"

namespace tovara::log {
namespace {

// 2026-12-16T06:13:22.000042Z
constexpr std::int64_t kTime = 1797401602LL * 1000000 + 42;

TEST(LogFilter, DirectivesSelectByLevelAndTarget) {
  struct Case {
    const char* directives;
    Level level;
    std::string_view target;
    bool enabled;
  };
  // Each row parses its directives and asks about one event. For example,
  // "warn,tovara_lib::acl=off" lets a warn for sync through via the default, but stops even an
  // error for acl, because the longer acl directive is found first.
  const Case cases[] = {
      {"info", Level::kInfo, kSync, true},
      {"info", Level::kDebug, kLib, false},
      {"warn", Level::kInfo, kLib, false},
      {"warn", Level::kError, kAcl, true},
      {"off", Level::kError, kLib, false},
      {"TRACE", Level::kTrace, kLock, true},
      {"2", Level::kWarn, kLib, true},
      {"2", Level::kInfo, kLib, false},
      // A target covers itself and the module paths below it, not lookalikes.
      {"tovara_lib=debug", Level::kDebug, kSync, true},
      {"tovara_lib=debug", Level::kDebug, "tovara_library", false},
      // Without a bare level, other targets are off.
      {"tovara_lib::sync=debug", Level::kError, kLib, false},
      {"tovara_lib::sync=debug", Level::kDebug, kSync, true},
      // The longest matching target wins, in any order.
      {"tovara_lib=error,tovara_lib::lock=trace", Level::kTrace, kLock, true},
      {"tovara_lib::lock=trace,tovara_lib=error", Level::kWarn, kSync, false},
      {"warn,tovara_lib::acl=off", Level::kError, kAcl, false},
      {"warn,tovara_lib::acl=off", Level::kWarn, kSync, true},
      // A bare target means every level of it.
      {"tovara_lib::acl", Level::kTrace, kAcl, true},
      // Empty directives are skipped; a later directive for a target replaces it.
      {" info , ,tovara_lib=warn,tovara_lib=debug", Level::kDebug, kSync, true},
      // Span directives are accepted but match no event here.
      {"info,[round]=trace", Level::kDebug, kLib, false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.directives);
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.directives << " / " << c.target;
  }
}

TEST(LogFilter, RejectsDirectivesThatDoNotParse) {
  // "=info" has an empty target, "tovara lib=info" contains a blank, "info,[span" has no ']', and
  // "x[y]=z" has no valid level.
  for (const char* bad : {"tovara_lib=loud", "=info", "a=b=c", "tovara lib=info", "info,[span", "x[y]=z"})
    EXPECT_FALSE(Filter::parse(bad)) << bad;
}

TEST(LogFilter, EnvironmentFallsBackToInfo) {
  test::ScopedEnv env;
  struct Case {
    const char* value;  // nullptr: unset
    bool debug_on;
    bool info_on;
  };
  // Unset, empty, unparsable and non-UTF-8 values all give the info filter; only a valid value
  // changes it.
  const Case cases[] = {
      {nullptr, false, true},    {"", false, true},     {"nonsense=loud", false, true},
      {"\xff\xfe", false, true}, {"debug", true, true}, {"error", false, false},
  };
  for (const auto& c : cases) {
    env.set_or_unset(kFilterEnv, c.value);
    Filter f = filter_from_environment();
    EXPECT_EQ(f.enabled(Level::kDebug, kLib), c.debug_on) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(f.enabled(Level::kInfo, kLib), c.info_on) << (c.value ? c.value : "(unset)");
  }
}

TEST(LogLine, PlainFormat) {
  // 3u takes the unsigned Field constructor, and s1 has no blank, so it stays unquoted.
  EXPECT_EQ(format_line(kTime, Level::kInfo, kSync, "rodada concluída",
                        {{"space", "s1"}, {"mudancas", 3u}, {"ok", true}}, false),
            "2026-12-16T06:13:22.000042Z  INFO tovara_lib::sync: rodada concluída space=s1 mudancas=3 ok=true\n");
  EXPECT_EQ(format_line(kTime, Level::kError, kLib, "sync_now: falhou", {}, false),
            "2026-12-16T06:13:22.000042Z ERROR tovara_lib: sync_now: falhou\n");
  EXPECT_EQ(format_line(kTime, Level::kWarn, kLock, "x", {{"n", -5}}, false),
            "2026-12-16T06:13:22.000042Z  WARN tovara_lib::lock: x n=-5\n");
  Error err = Error("timeout").context("rede GET /spaces");
  // The Error renders its whole context chain and is quoted because it contains blanks. The path
  // is written from its native string without quotes.
  EXPECT_EQ(format_line(kTime, Level::kWarn, kSync, "control plane off",
                        {{"error", err}, {"path", std::filesystem::path("/a/b.json")}}, false),
            "2026-12-16T06:13:22.000042Z  WARN tovara_lib::sync: control plane off "
            "error=\"rede GET /spaces: timeout\" path=/a/b.json\n");
}

TEST(LogLine, ValuesThatNeedIt_AreQuotedAndLinesStayOneLine) {
  std::string line =
      format_line(kTime, Level::kInfo, kLib, "linha 1\nlinha 2",
                  {{"error", std::string("rede GET /spaces: \"x\"\nfim")}, {"vazio", ""}, {"nome", "Área"}}, false);
  EXPECT_EQ(line,
            "2026-12-16T06:13:22.000042Z  INFO tovara_lib: linha 1\\nlinha 2 "
            "error=\"rede GET /spaces: \\\"x\\\"\\nfim\" vazio=\"\" nome=Área\n");
  // The only newline in the line is the final one.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(LogLine, ColourOnlyWhenAsked) {
  std::string plain = format_line(kTime, Level::kWarn, kAcl, "m", {{"k", "v"}}, false);
  std::string colour = format_line(kTime, Level::kWarn, kAcl, "m", {{"k", "v"}}, true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(colour.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
  // Without the escapes the coloured line is the plain one.
  std::string stripped;
  // Skips from each ESC to the next 'm'; the loop's ++i then steps past the 'm' itself.
  for (size_t i = 0; i < colour.size(); ++i) {
    if (colour[i] == '\x1b') {
      i = colour.find('m', i);
      continue;
    }
    stripped += colour[i];
  }
  EXPECT_EQ(stripped, plain);
}

TEST(LogQuote, DebugForm) {
  EXPECT_EQ(debug_quoted("/tmp/a b/device.token"), "\"/tmp/a b/device.token\"");
  EXPECT_EQ(debug_quoted("a\\b\"c'd"), "\"a\\\\b\\\"c'd\"");
  EXPECT_EQ(debug_quoted("\t\r\n\x1b\x7f"), "\"\\t\\r\\n\\u{1b}\\u{7f}\"");
  EXPECT_EQ(debug_quoted(std::string_view("a\0b", 3)), "\"a\\0b\"");
  EXPECT_EQ(debug_quoted("é\xff"), "\"é\\xff\"");
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(LogWriter, ConcurrentEventsEachKeepTheirOwnLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string out;
  // The reader runs during the writes, so writers are not left blocked once the pipe buffer fills.
  std::thread reader([&] { out = read_all(fds[0]); });
  {
    Logger logger(*Filter::parse("tovara_lib=info,tovara_lib::acl=off"), false, fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&logger, t] {
        for (int i = 0; i < 200; ++i) {
          logger.write(Level::kInfo, kSync, "evento", {{"t", t}, {"i", i}, {"pad", std::string(100, 'x')}});
          // acl is off in this filter, so none of these reach the pipe, and every line read must
          // be a sync event.
          logger.write(Level::kInfo, kAcl, "filtrado", {});
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::set<std::string> seen;
  size_t lines = 0;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(start, end - start);
    start = end + 1;
    ++lines;
    auto at = line.find(" INFO tovara_lib::sync: evento t=");
    ASSERT_NE(at, std::string::npos) << line;
    // A line that ends with the full padding has no bytes of another line spliced into it.
    EXPECT_EQ(line.substr(line.size() - 104), "pad=" + std::string(100, 'x'));
    seen.insert(line.substr(at));
  }
  // 8 threads × 200 events give 1600 lines. Distinct (t, i) pairs make every one unique, so a lost
  // or duplicated line shows up here.
  EXPECT_EQ(lines, 1600u);
  EXPECT_EQ(seen.size(), 1600u);
}

TEST(LogWriter, AReaderThatWentAwayDoesNotEndTheProgram) {
  ignore_broken_pipes();  // as the program does at start-up
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // The read end is already closed, so each write fails and the logger gives up silently.
  Logger logger(Filter::info(), false, fds[1]);
  logger.write(Level::kInfo, kLib, "ninguém lê", {});  // SIGPIPE would end the test here
  logger.write(Level::kInfo, kLib, "de novo", {});
  ::close(fds[1]);
  SUCCEED();
}

TEST(LogInit, SecondInstallFails) {
  // Each test runs in its own process under ctest, so this is the first one.
  ASSERT_TRUE(init(FilterSource::kInfoOnly).ok());
  EXPECT_TRUE(enabled(Level::kInfo, kLib));
  EXPECT_FALSE(enabled(Level::kDebug, kLib));
  // The second call fails whatever its source, since a logger is already installed.
  auto second = init(FilterSource::kEnvironment);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "Unable to install global subscriber");
}

}  // namespace
}  // namespace tovara::log
