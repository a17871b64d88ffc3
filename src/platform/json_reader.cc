/*
 * Implements `JsonReader` as a single forward pass over the text. `JsonReaderImpl` holds the
 * lexical helpers (identifiers, strings, escapes, numbers, separators, nesting), and the public
 * methods combine them on the shared `pos_` and `depth_`, each leaving `pos_` just after what it
 * consumed. Faults come back as `Error`s positioned by `error_at`, either after the bytes consumed
 * or at the byte about to be read. A typed read that meets another kind of value reads that value
 * whole through `invalid_type` to describe it. The `json_value_to_*` functions apply the same
 * "invalid type" and "invalid value" wording to values already parsed, without a position.
 */
#include "platform/json_reader.h"

#include <locale.h>
#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/text.h"

namespace tovara {
namespace {

// A number as the reader classifies it: non-negative integers that fit in
// 64 bits, negative integers that fit in 64 bits signed, and everything else
// (fractions, exponents, larger integers, -0) as a double.
struct Number {
  // Only the member matching `kind` is meaningful. An integer read with a minus sign goes to `i`
  // (kI64), one without goes to `u` (kU64), and `f` holds the rest.
  enum Kind { kU64, kI64, kF64 } kind;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// The plain decimal form of a double with ".0" for whole values, as the
// "floating point `...`" descriptions show it (no exponent notation).
std::string float_description(double d) {
  std::string out;
  if (std::signbit(d)) out.push_back('-');
  // Both zeros print as "0.0", with the sign kept, so -0 prints as "-0.0".
  if (d == 0) return out + "0.0";
  std::string digits;
  int exp10;
  shortest_digits(d, digits, exp10);
  const int length = static_cast<int>(digits.size());
  // `kk` is the count of digits before the decimal point. With digits "15": kk 1 gives "1.5", kk 4
  // gives "1500.0", and kk -1 gives "0.015".
  const int kk = exp10 + 1;
  // The whole value is made of integer digits, so it is padded with zeros up to the decimal point
  // and ends in ".0".
  if (kk >= length) {
    out += digits;
    out.append(static_cast<size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0) {
    out.append(digits, 0, kk);
    out.push_back('.');
    out.append(digits, kk);
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  }
  return out;
}

std::string number_description(const Number& n) {
  switch (n.kind) {
    case Number::kU64:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::kI64:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::kF64:
      return "floating point `" + float_description(n.f) + "`";
  }
  return {};
}

// `strtod_l` with this locale always takes '.' as the decimal point, whatever the process locale
// is. It is created once, on the first call.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

struct JsonReaderImpl {
  using R = JsonReader;
  // `peek` returns this at the end of the text, so it never matches a byte value in 0..255.
  static constexpr int kEof = -1;

  static int peek(const R& r) { return r.pos_ < r.text_.size() ? static_cast<unsigned char>(r.text_[r.pos_]) : kEof; }
  static size_t len(const R& r) { return r.text_.size(); }

  // A fault at the byte about to be read (that byte counted), or at the end.
  static Error peek_error(const R& r, std::string_view msg) { return r.error_at(msg, std::min(len(r), r.pos_ + 1)); }
  // A fault after the bytes consumed so far.
  static Error here_error(const R& r, std::string_view msg) { return r.error_at(msg, r.pos_); }

  static Status enter(R& r) {
    // Depth starts at 0, so at most 127 levels can be open. With 127 open, the next bracket makes
    // 127 + 1 = 128 and is refused before it is consumed.
    if (r.depth_ + 1 >= kJsonNestingLimit) return peek_error(r, "recursion limit exceeded");
    ++r.depth_;
    // The caller must have checked that the bracket or brace is the next byte, because this
    // consumes it unseen. On success every caller must pair it with `leave`.
    ++r.pos_;  // the bracket or brace
    return ok_status();
  }
  static void leave(R& r) { --r.depth_; }

  static Status parse_ident(R& r, std::string_view rest) {
    for (char expected : rest) {
      // The error is placed after the bytes that did match, so "nul" at the end reports EOF at its
      // end.
      if (r.pos_ >= len(r)) return here_error(r, "EOF while parsing a value");
      const char c = r.text_[r.pos_++];
      if (c != expected) return here_error(r, "expected ident");
    }
    return ok_status();
  }

  // Four hexadecimal digits after "\u".
  static Result<uint32_t> hex_escape(R& r) {
    // With fewer than four bytes left, the position jumps to the end, so the EOF fault is reported
    // there.
    if (len(r) - r.pos_ < 4) {
      r.pos_ = len(r);
      return here_error(r, "EOF while parsing a string");
    }
    uint32_t v = 0;
    bool ok = true;
    // All four bytes are always consumed, even when one is not hex. The "invalid escape" fault is
    // therefore placed after the whole escape.
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(static_cast<unsigned char>(r.text_[r.pos_ + i]));
      if (h < 0) ok = false;
      v = (v << 4) | static_cast<uint32_t>(h < 0 ? 0 : h);
    }
    r.pos_ += 4;
    if (!ok) return here_error(r, "invalid escape");
    return v;
  }

  // Moves to the next quotation mark, backslash or control byte.
  static void skip_plain(R& r) {
    while (r.pos_ < len(r)) {
      const auto c = static_cast<unsigned char>(r.text_[r.pos_]);
      if (c == '"' || c == '\\' || c < 0x20) return;
      ++r.pos_;
    }
  }

  // A string after its opening quotation mark, escapes resolved, checked.
  static Result<std::string> parse_str(R& r) {
    std::string out;
    for (;;) {
      // Each pass copies one run of plain bytes and then handles the byte that stopped it: a
      // closing quote, a raw control byte, or a backslash.
      const size_t start = r.pos_;
      skip_plain(r);
      out.append(r.text_.substr(start, r.pos_ - start));
      if (r.pos_ == len(r)) return here_error(r, "EOF while parsing a string");
      const char c = r.text_[r.pos_];
      if (c == '"') {
        ++r.pos_;
        // UTF-8 is checked once, over the whole decoded string, after the closing quote has been
        // consumed. A bad byte anywhere is reported at the end of the string.
        if (!is_valid_utf8(out)) return here_error(r, "invalid unicode code point");
        return out;
      }
      if (c != '\\') {
        ++r.pos_;
        // Raw bytes below 0x20 must be escaped. The offending byte is counted in the position.
        return here_error(r, "control character (\\u0000-\\u001F) found while parsing a string");
      }
      ++r.pos_;
      TRY(parse_escape(r, out));
    }
  }

  static Status parse_escape(R& r, std::string& out) {
    if (r.pos_ == len(r)) return here_error(r, "EOF while parsing a string");
    const char c = r.text_[r.pos_++];
    switch (c) {
      case '"':
        out.push_back('"');
        return ok_status();
      case '\\':
        out.push_back('\\');
        return ok_status();
      case '/':
        out.push_back('/');
        return ok_status();
      case 'b':
        out.push_back('\b');
        return ok_status();
      case 'f':
        out.push_back('\f');
        return ok_status();
      case 'n':
        out.push_back('\n');
        return ok_status();
      case 'r':
        out.push_back('\r');
        return ok_status();
      case 't':
        out.push_back('\t');
        return ok_status();
      case 'u':
        break;
      default:
        return here_error(r, "invalid escape");
    }
    const uint32_t n = TRY(hex_escape(r));
    // A trailing surrogate with no leading one before it is refused.
    if (n >= 0xDC00 && n <= 0xDFFF) return here_error(r, "lone leading surrogate in hex escape");
    // Anything outside the surrogate range is a whole code point and is appended as UTF-8
    // directly.
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return ok_status();
    }
    // A leading surrogate must be followed by "\u" and a trailing one.
    for (char expected : {'\\', 'u'}) {
      if (r.pos_ == len(r)) return here_error(r, "EOF while parsing a string");
      if (r.text_[r.pos_++] != expected) return here_error(r, "unexpected end of hex escape");
    }
    const uint32_t n2 = TRY(hex_escape(r));
    if (n2 < 0xDC00 || n2 > 0xDFFF) return here_error(r, "lone leading surrogate in hex escape");
    // Two surrogates combine into one code point above the BMP. For example, D83D and DE00 give
    // 0x10000 + ((0x3D << 10) | 0x200) = 0x1F600.
    append_utf8(out, 0x10000 + (((n - 0xD800) << 10) | (n2 - 0xDC00)));
    return ok_status();
  }

  // A number from its first digit (after a '-' already consumed when
  // `positive` is false).
  static Result<Number> parse_number(R& r, bool positive) {
    // `start` excludes any minus sign, so the text passed to `strtod_l` below is unsigned and the
    // sign is applied afterwards.
    const size_t start = r.pos_;
    if (r.pos_ == len(r)) return here_error(r, "EOF while parsing a value");
    const char first = r.text_[r.pos_++];
    bool fits = true;  // the integer part fits in 64 bits
    uint64_t sig = 0;
    // A leading zero may not be followed by another digit: "01" fails at the '1', while "0", "0.5"
    // and "0e1" pass.
    if (first == '0') {
      if (is_digit(peek(r))) return peek_error(r, "invalid number");
    } else if (first >= '1' && first <= '9') {
      sig = static_cast<uint64_t>(first - '0');
      while (is_digit(peek(r))) {
        const auto d = static_cast<uint64_t>(r.text_[r.pos_] - '0');
        // This checks, before multiplying, whether sig * 10 + d would exceed 2^64 - 1. For
        // example, 18446744073709551615 still fits, but ...616 does not; the remaining digits are
        // then only scanned, and the number becomes a double.
        if (fits && sig > (UINT64_MAX - d) / 10) fits = false;
        if (fits) sig = sig * 10 + d;
        ++r.pos_;
      }
    } else {
      return here_error(r, "invalid number");
    }
    // An integer that overflowed is read as a double, so it can still be reported or stored as a
    // floating value.
    bool is_float = !fits;
    if (peek(r) == '.') {
      is_float = true;
      ++r.pos_;
      bool any = false;
      while (is_digit(peek(r))) {
        ++r.pos_;
        any = true;
      }
      // A fraction needs at least one digit after the point: "1." fails at the byte after the
      // point, or with EOF at the end of the text.
      if (!any) {
        return peek(r) == kEof ? peek_error(r, "EOF while parsing a value") : peek_error(r, "invalid number");
      }
    }
    if (peek(r) == 'e' || peek(r) == 'E') {
      is_float = true;
      ++r.pos_;
      if (peek(r) == '+' || peek(r) == '-') ++r.pos_;
      // An exponent needs at least one digit after the 'e' and its optional sign.
      if (r.pos_ == len(r)) return here_error(r, "EOF while parsing a value");
      if (!is_digit(static_cast<unsigned char>(r.text_[r.pos_++]))) return here_error(r, "invalid number");
      while (is_digit(peek(r))) ++r.pos_;
    }
    Number n{};
    if (!is_float) {
      if (positive) {
        n.kind = Number::kU64;
        n.u = sig;
      } else if (sig != 0 && sig <= static_cast<uint64_t>(INT64_MAX) + 1) {
        n.kind = Number::kI64;
        n.i = static_cast<int64_t>(0 - sig);
      } else {
        n.kind = Number::kF64;
        n.f = -static_cast<double>(sig);
      }
      return n;
    }
    std::string text(r.text_.substr(start, r.pos_ - start));
    double v = strtod_l(text.c_str(), nullptr, c_locale());
    // An exponent too large for a double fails here. Values that only underflow come back from
    // `strtod_l` as zero or subnormal and are kept.
    if (std::isinf(v)) return here_error(r, "number out of range");
    n.kind = Number::kF64;
    // The sign is applied after parsing, so "-1.5" yields -1.5 and "-0.0" yields -0.0.
    n.f = positive ? v : -v;
    return n;
  }

  // The wrong value at the position read whole for the "invalid type"
  // message; arrays and objects are described without being read.
  static Error invalid_type(R& r, std::string_view expected) {
    std::string found;
    // The mismatched value is read whole, so the error's position falls after it. If that value
    // has a syntax fault itself, that fault is returned instead.
    const int c = peek(r);
    switch (c) {
      case 'n': {
        ++r.pos_;
        if (auto st = parse_ident(r, "ull"); !st.ok()) return std::move(st).error();
        found = "null";
        break;
      }
      case 't':
      case 'f': {
        ++r.pos_;
        if (auto st = parse_ident(r, c == 't' ? "rue" : "alse"); !st.ok()) return std::move(st).error();
        found = c == 't' ? "boolean `true`" : "boolean `false`";
        break;
      }
      case '"': {
        ++r.pos_;
        auto s = parse_str(r);
        if (!s.ok()) return std::move(s).error();
        found = "string " + debug_quoted(*s);
        break;
      }
      // Arrays and objects are not entered: the position stays before the bracket, so the error
      // points at the bracket rather than past the contents.
      case '[':
        found = "sequence";
        break;
      case '{':
        found = "map";
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (c == '-') ++r.pos_;
          auto n = parse_number(r, c != '-');
          if (!n.ok()) return std::move(n).error();
          found = number_description(*n);
          break;
        }
        if (c == kEof) return peek_error(r, "EOF while parsing a value");
        return peek_error(r, "expected value");
    }
    return here_error(r, "invalid type: " + found + ", expected " + std::string(expected));
  }

  // Skips white space; at the end of the text a value was due.
  static Status value_start(R& r) {
    r.skip_whitespace();
    if (peek(r) == kEof) return peek_error(r, "EOF while parsing a value");
    return ok_status();
  }

  // Between the elements of an array: true when another element follows.
  static Result<bool> next_element(R& r, bool& first) {
    r.skip_whitespace();
    const int c = peek(r);
    if (c == kEof) return peek_error(r, "EOF while parsing a list");
    // The ']' is left unread. Callers consume it themselves after a false result and then `leave`
    // the level.
    if (c == ']') return false;
    // The first call needs no comma: `first` is cleared only once an element starts, so an empty
    // array ends at the check above.
    if (first) {
      first = false;
      return true;
    }
    if (c != ',') return peek_error(r, "expected `,` or `]`");
    ++r.pos_;
    r.skip_whitespace();
    const int d = peek(r);
    // After a comma, another element must follow: "[1,]" is refused here, at the ']'.
    if (d == ']') return peek_error(r, "trailing comma");
    if (d == kEof) return peek_error(r, "EOF while parsing a value");
    return true;
  }

  // Between the members of an object: the next key, or nullopt at the
  // closing brace (not consumed).
  static Result<std::optional<std::string>> next_key(R& r, bool& first) {
    r.skip_whitespace();
    int c = peek(r);
    // The closing brace is checked before the comma, so "{}" and the end of "{"a":1}" both stop
    // here with the brace left unread.
    if (c == '}') return std::optional<std::string>();
    if (c == kEof) return peek_error(r, "EOF while parsing an object");
    // A comma is accepted only after a member. A leading comma reaches the key check below and
    // fails with "key must be a string".
    if (c == ',' && !first) {
      ++r.pos_;
      r.skip_whitespace();
      c = peek(r);
    } else if (first) {
      first = false;
    } else {
      return peek_error(r, "expected `,` or `}`");
    }
    if (c == '"') {
      ++r.pos_;
      return std::optional<std::string>(TRY(parse_str(r)));
    }
    if (c == '}') return peek_error(r, "trailing comma");
    if (c == kEof) return peek_error(r, "EOF while parsing a value");
    return peek_error(r, "key must be a string");
  }

  static Status colon(R& r) {
    r.skip_whitespace();
    const int c = peek(r);
    if (c == ':') {
      ++r.pos_;
      return ok_status();
    }
    if (c == kEof) return peek_error(r, "EOF while parsing an object");
    return peek_error(r, "expected `:`");
  }

  // After the last field of a record in array form.
  static Status end_record_array(R& r) {
    r.skip_whitespace();
    const int c = peek(r);
    if (c == ']') {
      ++r.pos_;
      return ok_status();
    }
    if (c == kEof) return peek_error(r, "EOF while parsing a list");
    // An extra element after the last field fails with "trailing characters". A comma followed
    // directly by ']' fails with "trailing comma" instead.
    if (c == ',') {
      ++r.pos_;
      r.skip_whitespace();
      if (peek(r) == ']') return peek_error(r, "trailing comma");
    }
    return peek_error(r, "trailing characters");
  }

  static Result<JsonValue> read_value(R& r) {
    TRY(value_start(r));
    const int c = peek(r);
    switch (c) {
      case 'n':
        ++r.pos_;
        TRY(parse_ident(r, "ull"));
        return JsonValue();
      case 't':
        ++r.pos_;
        TRY(parse_ident(r, "rue"));
        return JsonValue(true);
      case 'f':
        ++r.pos_;
        TRY(parse_ident(r, "alse"));
        return JsonValue(false);
      case '"': {
        ++r.pos_;
        return JsonValue(TRY(parse_str(r)));
      }
      case '[': {
        TRY(enter(r));
        JsonValue out = JsonValue::array();
        bool first = true;
        while (TRY(next_element(r, first))) out.push(TRY(read_value(r)));
        // Consumes the ']' that `next_element` left unread.
        ++r.pos_;
        leave(r);
        return out;
      }
      case '{': {
        TRY(enter(r));
        JsonValue out = JsonValue::object();
        bool first = true;
        for (;;) {
          auto key = TRY(next_key(r, first));
          if (!key) break;
          TRY(colon(r));
          // `set` overwrites a duplicate key in place. For example, {"a":1,"b":2,"a":3} keeps "a"
          // first, with value 3.
          out.set(*key, TRY(read_value(r)));
        }
        ++r.pos_;
        leave(r);
        return out;
      }
      default:
        if (c == '-' || is_digit(c)) {
          if (c == '-') ++r.pos_;
          const Number n = TRY(parse_number(r, c != '-'));
          switch (n.kind) {
            case Number::kU64:
              return JsonValue(n.u);
            case Number::kI64:
              return JsonValue(n.i);
            case Number::kF64:
              return JsonValue(n.f);
          }
        }
        return peek_error(r, "expected value");
    }
  }

  // Walks one value without recursion: open arrays and objects are kept on
  // a heap stack, so nesting costs memory in proportion to the text only.
  // Everything else is checked as strictly as in a value that is read.
  static Status skip_value(R& r) {
    // Each open level records whether it is an object and whether its first member or element is
    // still due. The vector grows with the nesting of the text instead of using the call stack.
    struct Frame {
      bool object;
      bool first;
    };
    std::vector<Frame> stack;
    for (;;) {
      TRY(value_start(r));
      const int c = peek(r);
      switch (c) {
        case 'n':
          ++r.pos_;
          TRY(parse_ident(r, "ull"));
          break;
        case 't':
          ++r.pos_;
          TRY(parse_ident(r, "rue"));
          break;
        case 'f':
          ++r.pos_;
          TRY(parse_ident(r, "alse"));
          break;
        case '"':
          ++r.pos_;
          TRY(parse_str(r));
          break;
        case '[':
        case '{':
          ++r.pos_;
          // The bracket is consumed without `enter`, so `depth_` and the nesting limit do not
          // apply to skipped values.
          stack.push_back({c == '{', true});
          break;
        default:
          if (c == '-' || is_digit(c)) {
            if (c == '-') ++r.pos_;
            TRY(parse_number(r, c != '-'));
            break;
          }
          return peek_error(r, "expected value");
      }
      // Close finished levels until the next element or member value is due.
      for (;;) {
        // An empty stack means the value just handled was the outermost one, so the skip is
        // complete.
        if (stack.empty()) return ok_status();
        Frame& top = stack.back();
        // Empty containers close at once: for "[[]]", the inner frame sees ']' on its first check
        // and is popped, then the outer one is popped too.
        if (top.object) {
          auto key = TRY(next_key(r, top.first));
          if (key) {
            TRY(colon(r));
            break;
          }
        } else if (TRY(next_element(r, top.first))) {
          break;
        }
        // Both `next_key` and `next_element` leave the closing byte unread. It is consumed here,
        // before the level is popped.
        ++r.pos_;  // the closing bracket or brace
        stack.pop_back();
      }
    }
  }
};

using Impl = JsonReaderImpl;

Error JsonReader::error_at(std::string_view message, size_t count) const {
  // Lines are counted by '\n' only, and the column counts bytes since the last line feed. A
  // multi-byte UTF-8 character therefore adds more than one to the column.
  count = std::min(count, text_.size());
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < count; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error(std::string(message) + " at line " + std::to_string(line) + " column " +
               std::to_string(count - line_start));
}

void JsonReader::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // Only the four JSON white-space bytes count; any other byte, including a form feed, stops the
    // skip.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

Status JsonReader::read_string(std::string& out) {
  TRY(Impl::value_start(*this));
  // For any other value, the mismatch path reads that value. So `42` gives "invalid type: integer
  // `42`, expected a string" positioned after the 42.
  if (Impl::peek(*this) != '"') return Impl::invalid_type(*this, "a string");
  ++pos_;
  out = TRY(Impl::parse_str(*this));
  return ok_status();
}

Status JsonReader::read_bool(bool& out) {
  TRY(Impl::value_start(*this));
  const int c = Impl::peek(*this);
  if (c == 't') {
    ++pos_;
    TRY(Impl::parse_ident(*this, "rue"));
    out = true;
    return ok_status();
  }
  if (c == 'f') {
    ++pos_;
    TRY(Impl::parse_ident(*this, "alse"));
    out = false;
    return ok_status();
  }
  return Impl::invalid_type(*this, "a boolean");
}

Status JsonReader::read_u64(uint64_t& out) {
  TRY(Impl::value_start(*this));
  const int c = Impl::peek(*this);
  if (c != '-' && !is_digit(c)) return Impl::invalid_type(*this, "u64");
  if (c == '-') ++pos_;
  const Number n = TRY(Impl::parse_number(*this, c != '-'));
  switch (n.kind) {
    case Number::kU64:
      out = n.u;
      return ok_status();
    case Number::kI64:
      // A negative integer is a wrong value, not a wrong type. For example, -1 gives "invalid
      // value: integer `-1`, expected u64", placed after the number.
      return Impl::here_error(*this, "invalid value: " + number_description(n) + ", expected u64");
    case Number::kF64:
      break;
  }
  // Fractions, exponents and integers of 2^64 or more all land here as doubles. For example, 2.5
  // gives "invalid type: floating point `2.5`, expected u64".
  return Impl::here_error(*this, "invalid type: " + number_description(n) + ", expected u64");
}

Result<bool> JsonReader::take_null() {
  skip_whitespace();
  // Only the leading 'n' is looked at. After it, the rest must spell "null", or the fault stops
  // the read instead of falling back to another type.
  if (Impl::peek(*this) != 'n') return false;
  ++pos_;
  TRY(Impl::parse_ident(*this, "ull"));
  return true;
}

Status JsonReader::read_optional_string(std::optional<std::string>& out) {
  if (TRY(take_null())) {
    out.reset();
    return ok_status();
  }
  std::string s;
  TRY(read_string(s));
  out = std::move(s);
  return ok_status();
}

Status JsonReader::read_sequence(const std::function<Status(JsonReader&)>& element) {
  TRY(Impl::value_start(*this));
  if (Impl::peek(*this) != '[') return Impl::invalid_type(*this, "a sequence");
  TRY(Impl::enter(*this));
  bool first = true;
  while (TRY(Impl::next_element(*this, first))) TRY(element(*this));
  // `next_element` returned false only at ']', so this consumes it.
  ++pos_;  // ']'
  Impl::leave(*this);
  return ok_status();
}

Status JsonReader::read_record(std::string_view name, std::initializer_list<JsonField> fields) {
  TRY(Impl::value_start(*this));
  const int c = Impl::peek(*this);
  // A record of either form opens the level; the first byte decides which form is read below.
  if (c != '{' && c != '[') return Impl::invalid_type(*this, "struct " + std::string(name));
  TRY(Impl::enter(*this));
  const JsonField* f = fields.begin();
  const size_t n = fields.size();

  if (c == '[') {
    bool first = true;
    // Fields are taken in declaration order, one array element each. When the array ends early,
    // each remaining field must allow being left out of the array form.
    for (size_t i = 0; i < n; ++i) {
      if (TRY(Impl::next_element(*this, first))) {
        TRY(f[i].read(*this));
        continue;
      }
      // For example, fields (a required, b defaulted): "[1]" passes with b keeping its default,
      // while "[]" fails with "invalid length 0, expected struct X with 2 elements", reported
      // after the ']'.
      if (f[i].presence == Presence::kRequired || f[i].presence == Presence::kOptional) {
        ++pos_;  // ']'
        return Impl::here_error(*this, "invalid length " + std::to_string(i) + ", expected struct " +
                                           std::string(name) + " with " + std::to_string(n) + " elements");
      }
    }
    // If the array still has elements after the last field, the read fails here.
    TRY(Impl::end_record_array(*this));
    Impl::leave(*this);
    return ok_status();
  }

  std::vector<bool> seen(n, false);
  bool first = true;
  for (;;) {
    auto key = TRY(Impl::next_key(*this, first));
    if (!key) break;
    // Keys are matched by a linear search over the fields, and the comparison is exact and
    // case-sensitive.
    size_t i = 0;
    while (i < n && f[i].key != *key) ++i;
    // Only known fields are checked for duplicates; a repeated unknown key is skipped each time.
    // The duplicate error is placed after the repeated key and any white space following it.
    if (i < n && seen[i]) {
      skip_whitespace();
      return Impl::here_error(*this, "duplicate field `" + *key + "`");
    }
    TRY(Impl::colon(*this));
    if (i < n) {
      seen[i] = true;
      TRY(f[i].read(*this));
    } else {
      // Unknown keys are dropped with the iterative skip, so deep values under them do not count
      // towards the nesting limit.
      TRY(Impl::skip_value(*this));
    }
  }
  ++pos_;  // '}'
  // Only kRequired fields must appear in object form. The three other kinds may be left out, and
  // their targets are left as they were before the read. Missing fields are reported after the
  // closing brace.
  for (size_t i = 0; i < n; ++i) {
    if (!seen[i] && f[i].presence == Presence::kRequired)
      return Impl::here_error(*this, "missing field `" + std::string(f[i].key) + "`");
  }
  Impl::leave(*this);
  return ok_status();
}

Status JsonReader::read_map(const std::function<Status(std::string key, JsonReader&)>& member) {
  TRY(Impl::value_start(*this));
  if (Impl::peek(*this) != '{') return Impl::invalid_type(*this, "a map");
  TRY(Impl::enter(*this));
  bool first = true;
  for (;;) {
    auto key = TRY(Impl::next_key(*this, first));
    if (!key) break;
    TRY(Impl::colon(*this));
    // Duplicate keys are not checked here; `member` is called once for each occurrence, in text
    // order.
    TRY(member(std::move(*key), *this));
  }
  ++pos_;  // '}'
  Impl::leave(*this);
  return ok_status();
}

Result<JsonValue> JsonReader::read_value() { return Impl::read_value(*this); }

Status JsonReader::finish() {
  skip_whitespace();
  // The error points at the first byte that is not white space.
  if (pos_ < text_.size()) return Impl::peek_error(*this, "trailing characters");
  return ok_status();
}

Result<std::vector<std::string>> deserialize_string_list(JsonReader& in) {
  std::vector<std::string> out;
  // On failure, `out` stays empty and the error is passed on; no partial list is returned.
  TRY(read_list(in, out, [](JsonReader& r, std::string& item) { return r.read_string(item); }));
  return out;
}

Result<JsonValue> parse_json(std::string_view text) {
  JsonReader in(text);
  JsonValue v = TRY(in.read_value());
  TRY(in.finish());
  return v;
}

namespace {

// "integer `5`", "map", ...: a value as the mismatch texts describe it.
std::string json_value_description(const JsonValue& v) {
  using T = JsonValue::Type;
  switch (v.type()) {
    case T::kNull:
      return "null";
    case T::kBool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case T::kInt:
      return "integer `" + std::to_string(v.as_int()) + "`";
    case T::kUint:
      return "integer `" + std::to_string(v.as_uint()) + "`";
    case T::kDouble:
      return "floating point `" + float_description(v.as_double()) + "`";
    case T::kString:
      return "string " + debug_quoted(v.as_string());
    case T::kArray:
      return "sequence";
    case T::kObject:
      return "map";
  }
  return {};
}

// `kind` is either "invalid type" or "invalid value". The message has the reader's wording but no
// position, because a parsed value has none.
Error value_error(std::string_view kind, const JsonValue& v, std::string_view expected) {
  return Error(std::string(kind) + ": " + json_value_description(v) + ", expected " + std::string(expected));
}

// Integers of a bounded range: out of range is an invalid value, anything
// but an integer an invalid type.
template <class I>
Result<I> value_to_integer(const JsonValue& v, std::string_view expected) {
  using T = JsonValue::Type;
  // Unsigned and signed integers are range-checked separately. For example, 4294967296 and -1 are
  // both invalid values for u32, while 2.5, strings, null and containers are invalid types.
  if (v.type() == T::kUint) {
    if (v.as_uint() <= static_cast<uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(v.as_uint());
    return value_error("invalid value", v, expected);
  }
  if (v.type() == T::kInt) {
    if constexpr (std::is_signed_v<I>) {
      if (v.as_int() >= std::numeric_limits<I>::min() && v.as_int() <= std::numeric_limits<I>::max())
        return static_cast<I>(v.as_int());
    } else {
      // Negative values are refused before the cast to unsigned, so they cannot wrap into range.
      if (v.as_int() >= 0 && static_cast<uint64_t>(v.as_int()) <= std::numeric_limits<I>::max())
        return static_cast<I>(v.as_int());
    }
    return value_error("invalid value", v, expected);
  }
  return value_error("invalid type", v, expected);
}

}  // namespace

Result<std::string> json_value_to_string(const JsonValue& v) {
  if (v.is_string()) return v.as_string();
  return value_error("invalid type", v, "a string");
}

Result<bool> json_value_to_bool(const JsonValue& v) {
  if (v.is_bool()) return v.as_bool();
  return value_error("invalid type", v, "a boolean");
}

Result<uint32_t> json_value_to_u32(const JsonValue& v) { return value_to_integer<uint32_t>(v, "u32"); }
Result<int64_t> json_value_to_i64(const JsonValue& v) { return value_to_integer<int64_t>(v, "i64"); }

Result<std::vector<std::string>> json_value_to_string_list(const JsonValue& v) {
  if (!v.is_array()) return value_error("invalid type", v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.as_array().size());
  // The first non-string element fails the whole list with its own type error.
  for (const auto& e : v.as_array()) out.push_back(TRY(json_value_to_string(e)));
  return out;
}

}  // namespace tovara
