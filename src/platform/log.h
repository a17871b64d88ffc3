// Structured logging: one text line per event on standard output, with a UTC
// time stamp, the level, the event's target, the message and named fields.
//
//   log::info(log::kSync, "rodada concluída", {{"space", id}, {"mudancas", n}});
//   log::error(log::kLib, "sync_now falhou", {{"error", err}});
//
// Nothing is written until `log::init` has installed the process-wide
// logger. An event whose level the filter drops costs one atomic load and a
// short table walk; callers with expensive fields can test `log::enabled`.
//
// The filter comes from the environment variable TOVARA_LOG: a comma-separated
// list of directives, each `level`, `target` or `target=level`, where level is
// off, error, warn, info, debug or trace (any letter case, or 0..5). A target
// directive applies to that module path and everything below it
// (`tovara_lib` covers `tovara_lib::sync`); the longest matching target wins,
// and a bare level applies to every other target. When the variable is unset,
// is not valid UTF-8 or does not parse, the filter is "info".
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/result.h"
#include "platform/text.h"  // debug_quoted, the quoted form of values

namespace tovara::log {

enum class Level : std::uint8_t { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

// Targets of the program's own events (module paths; the filter selects by them).
inline constexpr std::string_view kLib = "tovara_lib";
inline constexpr std::string_view kSync = "tovara_lib::sync";
inline constexpr std::string_view kLock = "tovara_lib::lock";
inline constexpr std::string_view kAcl = "tovara_lib::acl";

// The environment variable that holds the filter directives.
inline constexpr const char* kFilterEnv = "TOVARA_LOG";
inline constexpr std::string_view kDefaultFilter = "info";

// One named value of an event. Holds a view of a string argument (valid for
// the call it is written in) or an owned copy of a temporary string; numbers
// and booleans by value. Fields are meant to be written inline in the call.
class Field {
 public:
  Field(std::string_view name, std::string_view value) : name_(name), value_(value) {}
  Field(std::string_view name, const char* value) : name_(name), value_(std::string_view(value)) {}
  Field(std::string_view name, const std::string& value) : name_(name), value_(std::string_view(value)) {}
  Field(std::string_view name, std::string&& value) : name_(name), value_(std::move(value)) {}
  // The error's whole chain; the text is only built when the event is written.
  Field(std::string_view name, const Error& error) : name_(name), value_(&error) {}
  Field(std::string_view name, const std::filesystem::path& path)
      : name_(name), value_(std::string_view(path.native())) {}
  Field(std::string_view name, bool value) : name_(name), value_(value) {}
  Field(std::string_view name, double value) : name_(name), value_(value) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
      Field(std::string_view name, I value)
      : name_(name), value_(static_cast<std::int64_t>(value)) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
      Field(std::string_view name, I value)
      : name_(name), value_(static_cast<std::uint64_t>(value)) {}

  std::string_view name() const { return name_; }
  // The value as it appears after "name=": strings that hold blanks, quotes,
  // '=' or control characters (or are empty) in quoted form, the rest as is.
  std::string rendered() const;

 private:
  std::string_view name_;
  std::variant<std::string_view, std::string, const Error*, std::int64_t, std::uint64_t, double, bool> value_;
};

using Fields = std::initializer_list<Field>;

// A parsed filter: which levels of which targets are written.
class Filter {
 public:
  // Parses directives as described at the top; none when any directive is bad.
  static std::optional<Filter> parse(std::string_view directives);
  // The "info" filter.
  static Filter info();

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through (0 when all are off).
  std::uint8_t max_level() const { return max_level_; }

 private:
  struct Directive {
    std::string target;  // empty: the default for every target
    std::uint8_t level;  // 0 = off, else a Level value
  };
  std::vector<Directive> directives_;  // longest target first
  std::uint8_t max_level_ = 0;
};

// Which filter `init` uses: TOVARA_LOG with the "info" fallback, or "info"
// alone without reading the variable (the read-only reset mode).
enum class FilterSource { kEnvironment, kInfoOnly };

// Filter from the environment as `init(kEnvironment)` reads it.
Filter filter_from_environment();

// Installs the process-wide logger writing to standard output, with colour
// escapes unless NO_COLOR is set to a non-empty value. A second call fails
// with "Unable to install global subscriber" and leaves the first in place.
Status init(FilterSource source);

// Whether an event of this level and target would be written now.
bool enabled(Level level, std::string_view target);

// Writes one event as one line (when the filter lets it through).
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::kError, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::kWarn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::kInfo, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::kDebug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::kTrace, target, message, fields);
}

// One complete line (with its final "\n") as the logger writes it; `unix_micros`
// is the event's time in microseconds since 1970-01-01 UTC. Exposed for tests.
std::string format_line(std::int64_t unix_micros, Level level, std::string_view target, std::string_view message,
                        Fields fields, bool colour);

// A logger that writes to a file descriptor, for tests; `init` installs one
// on standard output. Lines are written with one write() each, under a lock.
class Logger {
 public:
  Logger(Filter filter, bool colour, int fd);
  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
  void write(Level level, std::string_view target, std::string_view message, Fields fields) const;

 private:
  Filter filter_;
  bool colour_;
  int fd_;
};

}  // namespace tovara::log
