/*
 * Validates the text as one object with Boost.JSON, then walks the same bytes with a hand scanner
 * so each top-level member's value is kept as a view of its exact text. The scanner relies on that
 * first parse and checks no syntax: it skips strings by escapes and containers by bracket depth.
 */
#include "internal/harness/acp/raw_json.h"

#include <boost/json/parse.hpp>

namespace wexlam::acp {
namespace {

// Every numeric kind (int64, uint64, double) falls through to "number".
const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::array: return "array";
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::null: return "null";
    case boost::json::kind::object: return "object";
    default: return "number";
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The scanner below runs only on text the parser accepted, so it needs no
// error handling of its own.
struct Scanner {
  std::string_view s;
  size_t i = 0;

  void SkipSpace() {
    while (i < s.size() && IsSpace(s[i])) ++i;
  }
  void SkipString() {  // at the opening quote
    ++i;
    while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    ++i;
  }
  void SkipValue() {
    if (s[i] == '"') return SkipString();
    if (s[i] == '{' || s[i] == '[') {
      // Strings are skipped whole, so brackets inside them don't count: [1,"]"] ends after its
      // last bracket at depth 0.
      int depth = 0;
      do {
        char c = s[i];
        if (c == '"') {
          SkipString();
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++i;
      } while (depth > 0);
      return;
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) ++i;
  }
};

}  // namespace

runtime::Result<std::vector<RawMember>> SplitObject(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(text, ec);
  if (ec) return runtime::Fail(runtime::NewError(ec.message()));
  if (!parsed.is_object()) {
    return runtime::Fail(runtime::Errorf("cannot decode a JSON {} as an object", KindName(parsed)));
  }
  std::vector<RawMember> members;
  Scanner sc{text};
  sc.SkipSpace();
  ++sc.i;  // '{'
  while (true) {
    sc.SkipSpace();
    // An empty object, {}, ends here with no members.
    if (sc.s[sc.i] == '}') break;
    size_t keyStart = sc.i;
    sc.SkipString();
    std::string_view rawKey = text.substr(keyStart, sc.i - keyStart);
    // The parser already accepted this key as a string, so it parses back to one and escapes are
    // decoded.
    boost::json::value key = boost::json::parse(rawKey, ec);
    sc.SkipSpace();
    ++sc.i;  // ':'
    sc.SkipSpace();
    size_t valueStart = sc.i;
    sc.SkipValue();
    members.push_back(RawMember{std::string(key.as_string()), text.substr(valueStart, sc.i - valueStart)});
    sc.SkipSpace();
    if (sc.s[sc.i] == ',') ++sc.i;
  }
  return members;
}

}  // namespace wexlam::acp
