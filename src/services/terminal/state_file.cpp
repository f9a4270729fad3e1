/*
 * Reads and writes the terminal state file, mapping its JSON text to and from a
 * GetTerminalStateResponse. Loading reads the whole file, checks every field's JSON type before
 * copying it, trims strings, range-checks integers against int32 and base64-decodes the recent
 * output; any wrong type fails the whole load. Marshalling does the reverse, omitting keys whose
 * values are empty or zero and trimming strings the same way. Writing marshals the snapshot and
 * hands the text to an atomic owner-only file write, so a restart reads back what Marshal
 * produced.
 */
#include "services/terminal/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/ioutils/private_file.h"
#include "internal/runtime/base64.h"
#include "internal/runtime/json_member.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/unique_fd.h"

namespace wexlam::terminal {

namespace json = boost::json;

namespace {

// A missing file (ENOENT) gives an empty optional rather than an error, so a first start with no
// state file is not a failure; any other open or read error fails with the path.
runtime::Result<std::optional<std::string>> ReadWholeFile(const std::string& path) {
  runtime::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return runtime::Fail(runtime::PathError("open", path, errno));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read cut short by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return runtime::Fail(runtime::PathError("read", path, errno));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

// An absent key or a non-string value both read as an empty string; callers run CheckString first
// so that a wrong type fails instead of silently becoming empty.
std::string StringField(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Integers as JSON numbers; a wrong type reads as a parse failure.
runtime::Result<int64_t> IntField(const json::object& obj, std::string_view key) {
  const json::value* v = runtime::JsonMember(obj, key);
  // A null member pointer reads as 0, which the marshaller also treats as "not set".
  if (v == nullptr) return 0;
  if (const std::optional<int64_t> n = runtime::JsonInt64(*v)) return *n;
  return runtime::Fail(runtime::Errorf("json: cannot read {} as an integer", runtime::Quote(key)));
}

runtime::Status CheckString(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  // Absent, null and string values all pass; only another type, such as a number where a string
  // belongs, fails.
  if (v == nullptr || v->is_null() || v->is_string()) return runtime::Ok();
  return runtime::Fail(runtime::Errorf("json: cannot read {} as a string", runtime::Quote(key)));
}

std::string Trimmed(std::string_view s) { return std::string(runtime::TrimSpace(s)); }

}  // namespace

v1::TerminalTabStatus ParseTerminalTabStatus(std::string_view text) {
  std::string t = Trimmed(text);
  v1::TerminalTabStatus status;
  // The blank check comes first, so empty text goes straight to OPEN; a name
  // TerminalTabStatus_Parse does not know also falls back to OPEN.
  if (!t.empty() && v1::TerminalTabStatus_Parse(t, &status)) return status;
  return v1::TERMINAL_TAB_STATUS_OPEN;
}

runtime::Result<std::optional<v1::GetTerminalStateResponse>> LoadTerminalStateSnapshot(std::string_view pathText) {
  using Out = std::optional<v1::GetTerminalStateResponse>;
  std::string path = Trimmed(pathText);
  if (path.empty()) return Out();
  auto text = ReadWholeFile(path);
  if (!text) return runtime::Fail(text.error());
  // A file holding only white space is treated like a missing one: no snapshot and no error.
  if (!*text || runtime::TrimSpace(**text).empty()) return Out();

  boost::system::error_code ec;
  json::value root = json::parse(**text, ec);
  if (ec) return runtime::Fail(runtime::Errorf("parse {}: {}", path, ec.message()));
  if (!root.is_object()) return runtime::Fail(runtime::Errorf("parse {}: not a JSON object", path));
  const json::object& obj = root.get_object();
  // The type check comes before StringField so that, for example, "activeTabId": 5 fails the load
  // instead of giving an empty id.
  if (auto st = CheckString(obj, "activeTabId"); !st) return runtime::Fail(st.error());
  auto version = IntField(obj, "version");
  if (!version) return runtime::Fail(version.error());

  v1::GetTerminalStateResponse snap;
  snap.set_active_tab_id(Trimmed(StringField(obj, "activeTabId")));
  snap.set_version(*version);
  // A missing or null "tabs" leaves the snapshot with no tabs; any other non-array value is an
  // error.
  if (const json::value* tabs = obj.if_contains("tabs"); tabs != nullptr && !tabs->is_null()) {
    if (!tabs->is_array()) return runtime::Fail(runtime::Errorf("parse {}: \"tabs\" is not an array", path));
    for (const json::value& tv : tabs->get_array()) {
      if (!tv.is_object()) return runtime::Fail(runtime::Errorf("parse {}: a tab is not an object", path));
      const json::object& t = tv.get_object();
      // Every string key of a tab is type-checked before the tab is added, so a bad field fails
      // the whole load and no partly filled tab is returned.
      for (std::string_view key : {"id", "sessionId", "title", "workingDirectory", "status", "recentOutput"}) {
        if (auto st = CheckString(t, key); !st) return runtime::Fail(st.error());
      }
      v1::TerminalTab* tab = snap.add_tabs();
      tab->set_id(Trimmed(StringField(t, "id")));
      tab->set_session_id(Trimmed(StringField(t, "sessionId")));
      tab->set_title(Trimmed(StringField(t, "title")));
      tab->set_working_directory(Trimmed(StringField(t, "workingDirectory")));
      tab->set_status(ParseTerminalTabStatus(StringField(t, "status")));
      for (auto [key, setter] : {std::pair<std::string_view, void (v1::TerminalTab::*)(int32_t)>{
                                     "exitCode", &v1::TerminalTab::set_exit_code},
                                 {"columns", &v1::TerminalTab::set_columns},
                                 {"rows", &v1::TerminalTab::set_rows}}) {
        auto v = IntField(t, key);
        if (!v) return runtime::Fail(v.error());
        // The JSON integer is 64-bit but the fields are int32: "columns": 3000000000 fails here
        // instead of wrapping to a negative width.
        if (*v < INT32_MIN || *v > INT32_MAX) {
          return runtime::Fail(runtime::Errorf("json: {} out of range", runtime::Quote(key)));
        }
        (tab->*setter)(static_cast<int32_t>(*v));
      }
      std::string out = StringField(t, "recentOutput");
      // An empty "recentOutput" is skipped without decoding; a decoded value that is empty leaves
      // the field unset, matching what Marshal writes for empty output.
      if (!out.empty()) {
        auto bytes = runtime::Base64Decode(out);
        if (!bytes) return runtime::Fail(runtime::Errorf("parse {}: \"recentOutput\" is not base64", path));
        if (!bytes->empty()) tab->set_recent_output(std::move(*bytes));
      }
    }
  }
  return Out(std::move(snap));
}

std::string MarshalTerminalStateSnapshot(const v1::GetTerminalStateResponse& snapshot) {
  json::object root;
  std::string active = Trimmed(snapshot.active_tab_id());
  // Only non-blank values get a key, so an empty id leaves "activeTabId" out and Load reads it
  // back as empty.
  if (!active.empty()) root["activeTabId"] = active;
  json::array tabs;
  for (const v1::TerminalTab& tab : snapshot.tabs()) {
    json::object t;
    auto putString = [&t](std::string_view key, std::string_view value) {
      std::string v = Trimmed(value);
      if (!v.empty()) t[key] = v;
    };
    putString("id", tab.id());
    putString("sessionId", tab.session_id());
    putString("title", tab.title());
    putString("workingDirectory", tab.working_directory());
    // A zero status is left out and Load reads a missing status as OPEN; an enumerator with no
    // name is written as its decimal number.
    if (tab.status() != 0) {
      const std::string& name = v1::TerminalTabStatus_Name(tab.status());
      t["status"] = name.empty() ? std::to_string(static_cast<int>(tab.status())) : name;
    }
    if (tab.exit_code() != 0) t["exitCode"] = tab.exit_code();
    if (tab.columns() != 0) t["columns"] = tab.columns();
    if (tab.rows() != 0) t["rows"] = tab.rows();
    if (!tab.recent_output().empty()) t["recentOutput"] = runtime::Base64Encode(tab.recent_output());
    tabs.emplace_back(std::move(t));
  }
  // An empty tab list and a zero version are both omitted; Load turns a missing "tabs" into no
  // tabs and a missing "version" into 0.
  if (!tabs.empty()) root["tabs"] = std::move(tabs);
  if (snapshot.version() != 0) root["version"] = snapshot.version();
  return json::serialize(root);
}

runtime::Status WriteTerminalStateSnapshot(std::string_view pathText, const v1::GetTerminalStateResponse* snapshot) {
  std::string path = Trimmed(pathText);
  // A blank path or a null snapshot is a no-op that succeeds, so callers with no configured state
  // file need no check of their own.
  if (path.empty() || snapshot == nullptr) return runtime::Ok();
  return ioutils::WritePrivateFileAtomic(path, MarshalTerminalStateSnapshot(*snapshot));
}

}  // namespace wexlam::terminal
