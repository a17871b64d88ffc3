// One error type for the whole program: a chain of context messages,
// outermost first. Every fallible call returns Result<T>; callers add their
// own context on the way out and the text is the chain joined by ": ".
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tovara {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Adds an outer link: Error("timeout").context("rede GET /spaces")
  // reads "rede GET /spaces: timeout".
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && { return std::move(context(std::move(outer))); }

  // The whole chain, each message joined to its cause by ": ".
  std::string text() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (i) out += ": ";
      out += chain_[i];
    }
    return out;
  }
  const std::string& outermost() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
           !std::is_same_v<std::decay_t<U>, Result>) Result(U&& value)
      : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // Adds context to an error; a value passes through unchanged.
  Result&& context(std::string outer) && {
    if (!ok()) std::get<1>(v_).context(std::move(outer));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

  Result&& context(std::string outer) && {
    if (failed_) error_.context(std::move(outer));
    return std::move(*this);
  }

 private:
  Error error_{""};
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace tovara

// Unwraps a Result or returns its error from the enclosing function, which
// must itself return a Result. Usage: auto x = TRY(f()); TRY(g());
// TRY_CTX(expr, "gravar spaces.json") adds one context link on the way out.
#define TRY(expr)                                                     \
  ({                                                                  \
    auto&& tovara_try_r_ = (expr);                                    \
    if (!tovara_try_r_.ok()) return std::move(tovara_try_r_).error(); \
    std::move(tovara_try_r_).value();                                 \
  })

#define TRY_CTX(expr, ctx)                                                         \
  ({                                                                               \
    auto&& tovara_try_r_ = (expr);                                                 \
    if (!tovara_try_r_.ok()) return std::move(tovara_try_r_).error().context(ctx); \
    std::move(tovara_try_r_).value();                                              \
  })
