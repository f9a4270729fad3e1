/*
 * Turns a bracketed ACP model specification such as "gpt-5.2[reasoning=high,fast=true]" into the
 * flat id the tool's command line takes. parseACPModelSpec splits the text into a base and
 * key/value parameters, and translateACPModelID looks the base up in a table built once on first
 * use. Each table entry is a rule that builds the flat id from the parameters by adding suffixes
 * for reasoning level, effort, "-fast" or "-thinking". A base the table does not know keeps its
 * parameters, and only an empty "[]" is dropped.
 */
#include "services/cursor/model_id.h"

#include <array>
#include <functional>
#include <utility>

#include "internal/runtime/quote.h"

namespace wexlam::cursor {

namespace {

using Params = std::map<std::string, std::string>;

std::string Trimmed(std::string_view s) { return std::string(runtime::TrimSpace(s)); }

// A missing key and an empty value both come back as "", so callers cannot tell them apart.
std::string Param(const Params& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

// Only the exact lower-case "true" counts.
bool IsTrue(const Params& p, const std::string& key) { return Param(p, key) == "true"; }

std::string appendFastSuffix(std::string id, const Params& p) { return IsTrue(p, "fast") ? id + "-fast" : id; }

std::string translateClaudeThinkingModel(std::string id, const Params& p) {
  return IsTrue(p, "thinking") ? id + "-thinking" : id;
}

// `mediumExplicit`: the tool's flat id for medium reasoning carries the
// "-medium" suffix; otherwise medium is the bare base.
std::string translateReasoningModel(const std::string& base, const Params& p, bool mediumExplicit) {
  // The value is used verbatim as a suffix: with base "gpt-5.2", reasoning=high and fast=true the
  // result is "gpt-5.2-high-fast". A missing reasoning value or "medium" gives "gpt-5.4-medium"
  // when mediumExplicit is set, and bare "gpt-5.2" when it is not.
  std::string r = Trimmed(Param(p, "reasoning"));
  if (r.empty() || r == "medium") r = mediumExplicit ? "medium" : "";
  return appendFastSuffix(r.empty() ? base : base + "-" + r, p);
}

std::string translateClaudeModel(const std::string& base, const Params& p) {
  std::string effort = Trimmed(Param(p, "effort"));
  // A missing effort counts as medium, so "claude-opus-4-6[thinking=true]" becomes
  // "claude-4.6-opus-medium-thinking".
  if (effort.empty()) effort = "medium";
  return translateClaudeThinkingModel(base + "-" + effort, p);
}

using Rule = std::function<std::string(const std::string& base, const Params& p)>;

// Wraps translateReasoningModel with the per-base medium convention fixed, so table entries differ
// only in that flag.
Rule Reasoning(bool mediumExplicit) {
  return [mediumExplicit](const std::string& base, const Params& p) {
    return translateReasoningModel(base, p, mediumExplicit);
  };
}

Rule Same() {
  return [](const std::string& base, const Params&) { return base; };
}

// The rule ignores the base it is given and builds on `flat`, the tool's own spelling, with only
// "-thinking" possibly added.
Rule ClaudeThinking(std::string flat) {
  return [flat = std::move(flat)](const std::string&, const Params& p) { return translateClaudeThinkingModel(flat, p); };
}

Rule Claude(std::string flat) {
  return [flat = std::move(flat)](const std::string&, const Params& p) { return translateClaudeModel(flat, p); };
}

// The table is keyed by the exact trimmed base. It is a function-local static, so it is built
// once, on first use, and shared by every call.
const std::map<std::string, Rule, std::less<>>& Rules() {
  static const std::map<std::string, Rule, std::less<>> rules = {
      {"default", [](const std::string&, const Params&) { return std::string("auto"); }},
      {"gpt-5.1", Reasoning(false)},
      {"gpt-5.2", Reasoning(false)},
      {"gpt-5.4", Reasoning(true)},
      {"gpt-5.4-mini", Reasoning(true)},
      {"gpt-5.4-nano", Reasoning(true)},
      {"gpt-5.2-codex", Reasoning(false)},
      {"gpt-5.3-codex", Reasoning(false)},
      {"gpt-5.1-codex-max", Reasoning(true)},
      {"gpt-5.1-codex-mini", Reasoning(false)},
      {"gpt-5.3-codex-spark",
       [](const std::string&, const Params& p) {
         // The flat id uses the "-preview" name, so "gpt-5.3-codex-spark[reasoning=low]" becomes
         // "gpt-5.3-codex-spark-preview-low".
         return translateReasoningModel("gpt-5.3-codex-spark-preview", p, false);
       }},
      {"grok-4-20", [](const std::string& base, const Params& p) { return translateClaudeThinkingModel(base, p); }},
      {"composer-2", [](const std::string& base, const Params& p) { return appendFastSuffix(base, p); }},
      {"kimi-k2.5", Same()},
      {"gpt-5-mini", Same()},
      {"composer-1.5", Same()},
      {"gemini-3-flash", Same()},
      {"gemini-3.1-pro", Same()},
      {"gemini-2.5-flash", Same()},
      {"claude-opus-4-5", ClaudeThinking("claude-4.5-opus-high")},
      {"claude-opus-4-6", Claude("claude-4.6-opus")},
      {"claude-sonnet-4-6", Claude("claude-4.6-sonnet")},
      {"claude-sonnet-4-5", ClaudeThinking("claude-4.5-sonnet")},
      {"claude-haiku-4-5", ClaudeThinking("claude-4.5-haiku")},
      {"claude-sonnet-4",
       [](const std::string&, const Params& p) {
         // Only the exact values "1m" or "1000k" select the one-million-token variant. Any other
         // value, or no context key, gives the plain id.
         const std::string context = Param(p, "context");
         const bool oneMillion = context == "1m" || context == "1000k";
         return translateClaudeThinkingModel(oneMillion ? "claude-4-sonnet-1m" : "claude-4-sonnet", p);
       }},
  };
  return rules;
}

}  // namespace

ACPModelSpec parseACPModelSpec(std::string_view id) {
  ACPModelSpec spec;
  // The first "[" and the last "]" bound the parameters, so any text after the last "]" is
  // dropped.
  const size_t open = id.find('[');
  const size_t close = id.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
    spec.base = Trimmed(id);
    return spec;
  }
  spec.base = Trimmed(id.substr(0, open));
  std::string_view inner = runtime::TrimSpace(id.substr(open + 1, close - open - 1));
  // Each comma-separated piece is handled in turn. An empty inner text gives one empty piece,
  // which has no "=" and so adds nothing.
  while (true) {
    const size_t comma = inner.find(',');
    std::string_view piece = runtime::TrimSpace(inner.substr(0, comma));
    if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
      // The split is at the first "=", so "a=b=c" stores key "a" with value "b=c". A repeated key
      // overwrites the earlier value.
      spec.parameters[Trimmed(piece.substr(0, eq))] = Trimmed(piece.substr(eq + 1));
    }
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return spec;
}

std::string translateACPModelID(std::string_view id) {
  const std::string trimmed = Trimmed(id);
  // Ids with no "[" skip parsing and the rule table entirely, so a plain "default" stays "default"
  // while "default[]" becomes "auto".
  if (trimmed.empty() || trimmed.find('[') == std::string::npos) return trimmed;
  const ACPModelSpec spec = parseACPModelSpec(trimmed);
  // A spec with nothing before its "[" (for example "[x=1]") is returned unchanged.
  if (spec.base.empty()) return trimmed;
  const auto& rules = Rules();
  if (auto it = rules.find(spec.base); it != rules.end()) return it->second(spec.base, spec.parameters);
  // Only the literal "[]" is removed: "foo[]" gives "foo", but "foo[ ]" or "foo[a=1]" keep their
  // brackets.
  if (trimmed.ends_with("[]")) return trimmed.substr(0, trimmed.size() - 2);
  return trimmed;
}

}  // namespace wexlam::cursor
