/*
 * Implements filter parsing and matching, field rendering, line formatting and the process-wide
 * logger. init builds one Logger from the chosen filter and a NO_COLOR check, then installs it by
 * compare-and-swap into an atomic pointer that is never cleared. Because event and enabled load
 * that pointer, they do nothing until init has succeeded. Each event that passes the filter is
 * formatted into one string, and its write calls run under a single static mutex so that lines
 * from different threads never interleave.
 */
#include "platform/log.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/mutex.h"
#include "platform/text.h"

namespace tovara {

namespace log {

namespace {

// Returns how many bytes the UTF-8 sequence starting at i occupies and discards the decoded code
// point. needs_quotes treats a result of 0 as an undecodable sequence.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  char32_t cp;
  return utf8_decode_one(s.substr(i), cp);
}

// A value stays bare only when it is non-empty, decodes as UTF-8 and has no blank, ASCII control,
// DEL, '"', '=', '\\' or C1 control. For example, s1 stays bare while "a b" and the empty string
// get quoted.
bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) return true;
    auto b = static_cast<unsigned char>(s[i]);
    if (n == 1 && (b <= 0x20 || b == 0x7F || b == '"' || b == '=' || b == '\\')) return true;
    // A 0xC2 lead byte with a second byte below 0xA0 encodes U+0080..U+009F, the C1 controls,
    // which are quoted like the ASCII ones.
    if (n == 2 && b == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return true;
    i += n;
  }
  return false;
}

std::optional<std::uint8_t> parse_level(std::string_view s) {
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return static_cast<std::uint8_t>(s[0] - '0');
  auto is = [&](std::string_view name) {
    if (s.size() != name.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      // Only ASCII letters are folded, so a non-ASCII byte never matches a name.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != name[i]) return false;
    }
    return true;
  };
  if (is("off")) return 0;
  if (is("error")) return 1;
  if (is("warn")) return 2;
  if (is("info")) return 3;
  if (is("debug")) return 4;
  if (is("trace")) return 5;
  return std::nullopt;
}

// Admits module paths such as tovara_lib::sync but rejects blanks, '=' and the empty string.
bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// `target` covers `path` when equal or when `path` continues with "::".
bool covers(std::string_view target, std::string_view path) {
  // The empty target of a bare-level directive covers every path. tovara_lib covers
  // tovara_lib::sync but not tovara_library, whose next bytes are not "::".
  if (target.empty()) return true;
  if (path.size() < target.size() || path.compare(0, target.size(), target) != 0) return false;
  return path.size() == target.size() || path.substr(target.size(), 2) == "::";
}

// Names are padded to five characters so the target column lines up.
const char* level_name(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return " WARN";
    case Level::kInfo:
      return " INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  // Reached only for a value outside the enumerators, such as a Level cast from 0.
  return "?????";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::kError:
      return "\x1b[31m";
    case Level::kWarn:
      return "\x1b[33m";
    case Level::kInfo:
      return "\x1b[32m";
    case Level::kDebug:
      return "\x1b[34m";
    case Level::kTrace:
      return "\x1b[35m";
  }
  return "";
}

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kItalic = "\x1b[3m";
constexpr const char* kReset = "\x1b[0m";

// Set once by init and never cleared or deleted, so a pointer loaded from it stays valid for the
// rest of the process.
std::atomic<const Logger*> g_logger{nullptr};

// Zero-pads to at least width digits; for example, month 3 with width 2 gives "03".
void append_number(std::string& out, long long v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, v);
  out += buf;
}

}  // namespace

// Strings go through needs_quotes, and an Error's text() is built only here. Integers print in
// decimal; doubles use %g, which keeps six significant digits, so 1234567.0 prints as 1.23457e+06.
std::string Field::rendered() const {
  struct Visitor {
    std::string operator()(std::string_view s) const {
      if (needs_quotes(s)) return debug_quoted(s);
      return std::string(s);
    }
    std::string operator()(const std::string& s) const { return (*this)(std::string_view(s)); }
    // The Error is held by pointer, so it must outlive the call that logs it.
    std::string operator()(const Error* e) const { return (*this)(std::string_view(e->text())); }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", v);
      return buf;
    }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
  };
  return std::visit(Visitor{}, value_);
}

// Splits on commas and trims each piece. The loop runs while start <= size, so the empty piece
// after a trailing comma is visited and skipped. An empty input gives a filter with no directives,
// which enables nothing.
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  size_t start = 0;
  while (start <= directives.size()) {
    size_t comma = directives.find(',', start);
    if (comma == std::string_view::npos) comma = directives.size();
    std::string_view d = trim_ascii(directives.substr(start, comma - start));
    start = comma + 1;
    if (d.empty()) continue;

    std::string_view target = d;
    std::optional<std::string_view> level_text;
    size_t eq = d.find('=');
    // The '[' test comes before the '=' split, so a "field=value" inside the braces is not read as
    // target=level.
    if (d.find('[') != std::string_view::npos) {
      // A span directive ("target[span{field=value}]=level"): well-formed ones
      // are accepted, but the program's events carry no spans, so it never
      // matches anything.
      size_t close = d.rfind(']');
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view rest = d.substr(close + 1);
      if (!rest.empty()) {
        // After the last ']' only nothing or "=level" may follow, so "x[y]=z" fails here.
        if (rest[0] != '=' || !parse_level(rest.substr(1))) return std::nullopt;
      }
      std::string_view before = d.substr(0, d.find('['));
      if (!before.empty() && !valid_target(before)) return std::nullopt;
      continue;
    }
    // The split is at the first '=', so "a=b=c" leaves "b=c" as level text, which parse_level
    // rejects.
    if (eq != std::string_view::npos) {
      target = d.substr(0, eq);
      level_text = d.substr(eq + 1);
    }
    std::uint8_t level;
    if (level_text) {
      if (!valid_target(target)) return std::nullopt;
      auto l = parse_level(*level_text);
      if (!l) return std::nullopt;
      level = *l;
    } else if (auto l = parse_level(d)) {
      target = {};
      level = *l;
    } else {
      if (!valid_target(target)) return std::nullopt;
      level = static_cast<std::uint8_t>(Level::kTrace);
    }
    // A later directive for the same target replaces an earlier one.
    bool replaced = false;
    // Each target is stored once, so at most one entry can match and be overwritten.
    for (auto& existing : f.directives_) {
      if (existing.target == target) {
        existing.level = level;
        replaced = true;
      }
    }
    if (!replaced) f.directives_.push_back({std::string(target), level});
  }
  // Longest first lets enabled stop at the first covering directive, with the empty default last.
  // Two distinct targets of equal length cannot both cover one path, so the order of ties does not
  // matter.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // max_level_ lets enabled drop events more verbose than any directive without walking the list.
  for (const auto& d : f.directives_)
    if (d.level > f.max_level_) f.max_level_ = d.level;
  return f;
}

Filter Filter::info() {
  Filter f;
  f.directives_.push_back({std::string(), static_cast<std::uint8_t>(Level::kInfo)});
  f.max_level_ = static_cast<std::uint8_t>(Level::kInfo);
  return f;
}

// With "tovara_lib=error,tovara_lib::lock=trace", a trace event for tovara_lib::lock meets the
// lock directive first and passes. A warn event for tovara_lib::sync falls through to
// tovara_lib=error and is dropped. A path that no directive covers is off.
bool Filter::enabled(Level level, std::string_view target) const {
  auto l = static_cast<std::uint8_t>(level);
  if (l > max_level_) return false;
  for (const auto& d : directives_)
    if (covers(d.target, target)) return l <= d.level;
  return false;
}

Filter filter_from_environment() {
  const char* raw = std::getenv(kFilterEnv);
  if (raw == nullptr) return Filter::info();
  std::string_view value(raw);
  // An empty variable counts as unset rather than as "log nothing".
  if (trim_ascii(value).empty() || !is_valid_utf8(value)) return Filter::info();
  // A failed parse also yields info, so one bad directive discards the whole variable.
  auto parsed = Filter::parse(value);
  return parsed ? std::move(*parsed) : Filter::info();
}

Status init(FilterSource source) {
  Filter filter = source == FilterSource::kEnvironment ? filter_from_environment() : Filter::info();
  const char* no_colour = std::getenv("NO_COLOR");
  bool colour = no_colour == nullptr || no_colour[0] == '\0';
  auto* logger = new Logger(std::move(filter), colour, STDOUT_FILENO);
  const Logger* expected = nullptr;
  // Only the first install wins. A losing caller deletes its own Logger and leaves the installed
  // one untouched.
  if (!g_logger.compare_exchange_strong(expected, logger)) {
    delete logger;
    return Error("Unable to install global subscriber");
  }
  return ok_status();
}

bool enabled(Level level, std::string_view target) {
  // The acquire load pairs with the successful compare_exchange, so the Logger's fields are seen
  // fully constructed.
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->enabled(level, target)) return;
  logger->write(level, target, message, fields);
}

std::string format_line(std::int64_t unix_micros, Level level, std::string_view target, std::string_view message,
                        Fields fields, bool colour) {
  std::string out;
  out.reserve(64 + target.size() + message.size() + fields.size() * 24);

  // Splits the time into seconds and a non-negative microsecond part. For -1 µs, division gives 0
  // and remainder -1, which are adjusted to secs -1 and micros 999999.
  std::int64_t secs = unix_micros / 1000000;
  std::int64_t micros = unix_micros % 1000000;
  if (micros < 0) {
    micros += 1000000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r writes into the local tm rather than shared storage, which matters because events
  // come from several threads.
  gmtime_r(&t, &tm);
  if (colour) out += kDim;
  append_number(out, tm.tm_year + 1900, 4);
  out += '-';
  append_number(out, tm.tm_mon + 1, 2);
  out += '-';
  append_number(out, tm.tm_mday, 2);
  out += 'T';
  append_number(out, tm.tm_hour, 2);
  out += ':';
  append_number(out, tm.tm_min, 2);
  out += ':';
  append_number(out, tm.tm_sec, 2);
  out += '.';
  append_number(out, micros, 6);
  out += 'Z';
  if (colour) out += kReset;
  out += ' ';

  if (colour) out += level_colour(level);
  out += level_name(level);
  if (colour) out += kReset;
  out += ' ';

  if (colour) out += kDim;
  out += target;
  if (colour) {
    out += kReset;
    out += kDim;
  }
  out += ':';
  if (colour) out += kReset;
  out += ' ';

  // The message is escaped without quotes, so an embedded newline becomes the two characters \n
  // and the event stays on one line.
  append_escaped(out, message, false);
  for (const Field& f : fields) {
    out += ' ';
    if (colour) out += kItalic;
    // Field names are written as given, without escaping.
    out += f.name();
    if (colour) {
      out += kReset;
      out += kDim;
    }
    out += '=';
    if (colour) out += kReset;
    out += f.rendered();
  }
  out += '\n';
  return out;
}

Logger::Logger(Filter filter, bool colour, int fd) : filter_(std::move(filter)), colour_(colour), fd_(fd) {}

void Logger::write(Level level, std::string_view target, std::string_view message, Fields fields) const {
  if (!filter_.enabled(level, target)) return;
  auto now = std::chrono::system_clock::now();
  // Microseconds since the Unix epoch, the unit format_line expects.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::string line = format_line(micros, level, target, message, fields, colour_);

  // A reader that went away (`tovara --sync-once | head -1`) ends nothing:
  // the program ignores SIGPIPE (platform/broken_pipe.h), the write fails.
  {
    // The function-local static is one lock shared by every Logger, so it also serialises writes
    // to different descriptors.
    static Mutex write_lock;
    MutexLock guard(write_lock);
    const char* p = line.data();
    size_t left = line.size();
    // write may accept only part of the line, so the loop resumes at the remainder. It retries
    // after EINTR and drops the rest of the line on any other error, such as EPIPE once SIGPIPE is
    // ignored.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // nowhere to report a failed log write
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
}

}  // namespace log
}  // namespace tovara
