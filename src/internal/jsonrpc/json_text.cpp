/*
 * Checks JSON text in one forward pass without building a tree, keeping only byte offsets so
 * callers can slice exact source text. It also converts string literals between escaped JSON and
 * UTF-8. Scanner holds the cursor i_, the last key's end offset keyEnd_ and the error message.
 * Each scanning method either moves i_ past what it accepted or records a message through Fail and
 * returns false. Run picks member reporting or plain scanning, then requires nothing but white
 * space after the value. The string helpers put U+FFFD in place of invalid UTF-8.
 */
#include "internal/jsonrpc/json_text.h"

#include <optional>

#include <fmt/format.h>

#include "internal/runtime/quote.h"

namespace wexlam::jsonrpc {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit. String rejects such escapes, so hex4 in
// DecodeStringBody only ever sees valid digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as it appears in decoder messages: 'x', '\n', '\xff'.
std::string QuoteChar(char c) {
  // Both quote characters are special-cased because Quote's output would escape them. For other
  // bytes, the first and last byte of the quoted form are dropped and the rest is wrapped in
  // single quotes.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  const std::string q = runtime::Quote(std::string_view(&c, 1));
  return fmt::format("'{}'", std::string_view(q).substr(1, q.size() - 2));
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // Any kind of value is accepted here; only a syntax failure becomes an error, and kind checks
  // are left to the caller. For "01", Number stops after the 0, so the scan fails with "invalid
  // character '1' after top-level value".
  runtime::Result<JSONKind> Run(MemberVisitor* visitor) {
    std::optional<JSONKind> kind = visitor ? TopLevelWithMembers(visitor) : TopLevel();
    if (kind) {
      SkipSpace();
      if (!AtEnd()) {
        Invalid("after top-level value");
        kind.reset();
      }
    }
    if (!kind) return runtime::Fail(runtime::NewError(std::move(error_)));
    return *kind;
  }

 private:
  bool AtEnd() const { return i_ >= s_.size(); }
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool UnexpectedEnd() { return Fail("unexpected end of JSON input"); }
  // Callers invoke this only while i_ is inside the text, because the message names the byte at
  // the cursor.
  bool Invalid(std::string_view where) {
    return Fail(fmt::format("invalid character {} {}", QuoteChar(s_[i_]), where));
  }

  std::optional<JSONKind> TopLevel() {
    SkipSpace();
    const size_t start = i_;
    if (!Value()) return std::nullopt;
    return KindOf(s_.substr(start));
  }

  // The top-level object, reporting each member's raw key and value.
  std::optional<JSONKind> TopLevelWithMembers(MemberVisitor* visitor) {
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd(), std::nullopt;
    // Members are reported only for a top-level object. Any other value falls back to TopLevel,
    // and the visitor is never called.
    if (s_[i_] != '{') return TopLevel();
    ++i_;
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd(), std::nullopt;
    if (s_[i_] == '}') {
      ++i_;
      return JSONKind::kObject;
    }
    for (;;) {
      // keyStart skips the opening quote. i_ sits on that quote because SkipSpace ran before the
      // first key and after each comma, and Key fails on any other byte before the offset is used.
      const size_t keyStart = i_ + 1;
      if (!Key()) return std::nullopt;
      const size_t keyEnd = keyEnd_;
      SkipSpace();
      const size_t valueStart = i_;
      if (!Value()) return std::nullopt;
      // Neither slice includes surrounding white space: valueStart was taken after SkipSpace, and
      // Value stops right after the value's last byte.
      visitor->Member(s_.substr(keyStart, keyEnd - keyStart), s_.substr(valueStart, i_ - valueStart));
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd(), std::nullopt;
      if (s_[i_] == ',') {
        ++i_;
        SkipSpace();
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return JSONKind::kObject;
      }
      Invalid("after object key:value pair");
      return std::nullopt;
    }
  }

  // An object key and its colon; leaves keyEnd_ at the closing quote.
  bool Key() {
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd();
    if (s_[i_] != '"') return Invalid("looking for beginning of object key string");
    if (!String()) return false;
    // String has consumed the closing quote, so i_ - 1 is that quote's offset and the key text
    // ends just before it.
    keyEnd_ = i_ - 1;
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd();
    if (s_[i_] != ':') return Invalid("after object key");
    ++i_;
    return true;
  }

  // One complete value of any kind. Containers are tracked on an explicit
  // stack so that deep nesting from a peer cannot exhaust the thread's stack.
  bool Value() {
    std::string open;  // '{' or '[' per enclosing container
    // Example "[1,{}]": '[' is pushed and 1 is read as a scalar. The comma moves to the next
    // element, and "{}" is read as an empty container. Then ']' pops the stack, and the empty
    // stack ends the value.
    for (;;) {
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd();
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        // The check runs before the push, so within one Value call at most kMaxJSONDepth
        // containers are open at once.
        if (open.size() >= static_cast<size_t>(kMaxJSONDepth)) return Fail("exceeded max depth");
        ++i_;
        SkipSpace();
        if (AtEnd()) return UnexpectedEnd();
        if (s_[i_] != (c == '{' ? '}' : ']')) {
          open.push_back(c);
          // Every object element begins with a key and colon, so Key is read here and the next
          // pass of the loop reads the member's value.
          if (c == '{' && !Key()) return false;
          continue;
        }
        ++i_;  // an empty container is a complete value
      } else if (!Scalar()) {
        return false;
      }
      // A value is complete: close finished containers, or step to the next
      // element of the innermost one.
      for (;;) {
        if (open.empty()) return true;
        SkipSpace();
        if (AtEnd()) return UnexpectedEnd();
        const char d = s_[i_];
        if (open.back() == '{') {
          if (d == ',') {
            ++i_;
            if (!Key()) return false;
            break;
          }
          if (d != '}') return Invalid("after object key:value pair");
        } else {
          if (d == ',') {
            ++i_;
            break;
          }
          if (d != ']') return Invalid("after array element");
        }
        ++i_;
        open.pop_back();
      }
    }
  }

  bool Scalar() {
    switch (s_[i_]) {
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (s_[i_] == '-' || IsDigit(s_[i_])) return Number();
        return Invalid("looking for beginning of value");
    }
  }

  bool String() {
    ++i_;  // opening quote
    for (;;) {
      // Plain bytes are the common case; skip them in a tight loop.
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        // Stops at the closing quote, at a backslash, or at a raw control byte, which JSON forbids
        // inside strings; bytes 0x80 and above pass without a UTF-8 check.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (AtEnd()) return UnexpectedEnd();
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') return Invalid("in string literal");
      ++i_;
      if (AtEnd()) return UnexpectedEnd();
      switch (s_[i_]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++i_;
          break;
        case 'u':
          ++i_;
          // Exactly four hex digits must follow the u. Surrogate pairing is not checked here;
          // DecodeStringBody handles it.
          for (int k = 0; k < 4; ++k, ++i_) {
            if (AtEnd()) return UnexpectedEnd();
            if (HexValue(s_[i_]) < 0) return Invalid("in \\u hexadecimal character escape");
          }
          break;
        default:
          return Invalid("in string escape code");
      }
    }
  }

  bool Digits() {
    while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    return true;
  }

  bool Number() {
    if (s_[i_] == '-') {
      ++i_;
      if (AtEnd()) return UnexpectedEnd();
      if (!IsDigit(s_[i_])) return Invalid("in numeric literal");
    }
    // A leading 0 takes no more digits, so in "01" the number ends after the 0 and the caller
    // reports the 1.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      Digits();
    }
    if (!AtEnd() && s_[i_] == '.') {
      ++i_;
      if (AtEnd()) return UnexpectedEnd();
      if (!IsDigit(s_[i_])) return Invalid("after decimal point in numeric literal");
      Digits();
    }
    if (!AtEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (AtEnd()) return UnexpectedEnd();
      if (s_[i_] == '+' || s_[i_] == '-') {
        ++i_;
        if (AtEnd()) return UnexpectedEnd();
      }
      if (!IsDigit(s_[i_])) return Invalid("in exponent of numeric literal");
      Digits();
    }
    return true;
  }

  bool Literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (AtEnd()) return UnexpectedEnd();
      if (s_[i_] != word[k]) {
        // For "nule", the mismatch at the fourth byte gives "invalid character 'e' in literal null
        // (expecting 'l')".
        return Invalid(fmt::format("in literal {} (expecting {})", word, QuoteChar(word[k])));
      }
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t keyEnd_ = 0;
  std::string error_;
};

void AppendReplacement(std::string& out) { runtime::AppendRune(out, 0xFFFD); }

}  // namespace

std::string_view KindName(JSONKind kind) {
  switch (kind) {
    case JSONKind::kObject: return "object";
    case JSONKind::kArray: return "array";
    case JSONKind::kString: return "string";
    case JSONKind::kNumber: return "number";
    case JSONKind::kBool: return "bool";
    case JSONKind::kNull: return "null";
  }
  return "value";
}

JSONKind KindOf(std::string_view rawValue) {
  // Relies on validated text, where the first byte alone tells the kind. '-' or a digit falls to
  // the number case, and so does empty text.
  switch (rawValue.empty() ? '\0' : rawValue.front()) {
    case '{': return JSONKind::kObject;
    case '[': return JSONKind::kArray;
    case '"': return JSONKind::kString;
    case 't': case 'f': return JSONKind::kBool;
    case 'n': return JSONKind::kNull;
    default: return JSONKind::kNumber;
  }
}

runtime::Result<JSONKind> ScanJSON(std::string_view text, MemberVisitor* visitor) {
  return Scanner(text).Run(visitor);
}

bool KeyEquals(std::string_view rawKey, std::string_view name) {
  if (rawKey.find('\\') == std::string_view::npos) return rawKey == name;
  return DecodeStringBody(rawKey) == name;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    // DecodeRune reports either a valid rune, whose bytes are copied unchanged, or an invalid
    // sequence, which becomes one U+FFFD. Either way i advances by the size it reports.
    const runtime::DecodedRune r = runtime::DecodeRune(s, i);
    if (r.rune < 0) {
      AppendReplacement(out);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::string DecodeStringBody(std::string_view body) {
  // With no escapes only UTF-8 validity matters, so the body is either returned as it is or passed
  // to ReplaceInvalidUTF8.
  if (body.find('\\') == std::string_view::npos) {
    return runtime::IsValidUTF8(body) ? std::string(body) : ReplaceInvalidUTF8(body);
  }
  auto hex4 = [&](size_t at) {
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) v = v * 16 + HexValue(body[k]);
    return v;
  };
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c != '\\') {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++i;
        continue;
      }
      const runtime::DecodedRune r = runtime::DecodeRune(body, i);
      if (r.rune < 0) {
        AppendReplacement(out);
      } else {
        out.append(body.substr(i, r.size));
      }
      i += r.size;
      continue;
    }
    // The body came from a validated literal, so a backslash is always followed by an escape
    // letter, and a u by four hex digits.
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        int r = hex4(i);
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate counts only when a low one follows at once.
          if (i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
            const int low = hex4(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            } else {
              r = 0xFFFD;
            }
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          // A low surrogate with no high one before it also becomes U+FFFD.
          r = 0xFFFD;
        }
        runtime::AppendRune(out, static_cast<char32_t>(r));
        break;
      }
      default: out.push_back(e); break;  // '"', '\\', '/'
    }
  }
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied as they are
  auto flush = [&](size_t upTo) {
    out.append(s.substr(run, upTo - run));
  };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Printable ASCII other than '"' and '\\' stays in the pending run; flush later copies the
    // whole run in one piece.
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      run = ++i;
      continue;
    }
    const runtime::DecodedRune r = runtime::DecodeRune(s, i);
    if (r.rune < 0) {
      flush(i);
      out += "\\ufffd";
      run = i + 1;
    }
    i += r.size;
  }
  // Copies the run that is left after the last escaped byte.
  flush(s.size());
  out.push_back('"');
}

}  // namespace wexlam::jsonrpc
