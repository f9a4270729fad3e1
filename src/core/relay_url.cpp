/*
 * Builds the names the relay tunnel uses: the agent id, the relay WebSocket URL with its sorted
 * form query, a host name with a fallback, and a log-safe copy of a URL. Each function is
 * self-contained; the id and URL both read the host name through the same replaceable source.
 */
#include "core/relay_url.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <map>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "internal/ioutils/digest.h"
#include "internal/runtime/filepath.h"
#include "internal/runtime/quote.h"
#include "internal/workspace/statepaths.h"

namespace wexlam::core {

namespace urls = boost::urls;

namespace {

constexpr std::string_view kRedacted = "xxxxx";
constexpr std::string_view kRelayPath = "/relay/agent";

// Form encoding: every byte but the unreserved ones escaped, spaces as "+".
std::string FormEscape(std::string_view v) {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return urls::encode(v, urls::unreserved_chars, opts);
}

}  // namespace

runtime::Result<std::string> SystemHostname() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  // The buffer is zero-filled and its last byte forced to NUL, so the result ends within the
  // buffer even if a truncated name came back unterminated.
  if (::gethostname(buf.data(), buf.size()) != 0) return runtime::Fail(runtime::ErrnoError(errno));
  buf.back() = '\0';
  return std::string(buf.data());
}

// A missing source, a failed read or a blank name all give "agent"; a usable name is returned as
// read, without trimming.
std::string hostnameOrDefault(const HostnameSource& source) {
  auto name = source ? source() : runtime::Result<std::string>(std::string());
  if (!name) return "agent";
  std::string_view trimmed = runtime::TrimSpace(*name);
  if (trimmed.empty()) return "agent";
  return *name;
}

std::string harnessName(dev::agent::v1::Harness harness) {
  const std::string& name = dev::agent::v1::Harness_Name(harness);
  // Values outside the enumeration have no name and fall back to their number, e.g. "7".
  return name.empty() ? fmt::format("{}", static_cast<int>(harness)) : name;
}

std::string buildRelayAgentID(int64_t userID, std::string_view workspaceDir, dev::agent::v1::Harness harness,
                              const HostnameSource& hostname) {
  auto abs = runtime::AbsPath(workspaceDir);
  // If the path cannot be made absolute, the raw directory is hashed instead, so the id is still
  // produced.
  const std::string absPath = abs ? *abs : std::string(workspaceDir);
  return fmt::format("u{}-{}-{}-{}-{}", userID, workspace::SanitizeSessionPathSegment(hostnameOrDefault(hostname)),
                     workspace::GetWorkspaceLabel(workspaceDir), ioutils::Sha1Hex(absPath).substr(0, 7),
                     workspace::SanitizeSessionPathSegment(harnessName(harness)));
}

runtime::Result<std::string> buildRelayAgentURL(std::string_view baseURL, std::string_view agentID,
                                                std::string_view workspaceDir, dev::agent::v1::Harness harness,
                                                std::string_view resumeToken, uint64_t lastReceivedSeq,
                                                const HostnameSource& hostname) {
  auto parsed = urls::parse_uri_reference(baseURL);
  if (!parsed) {
    return runtime::Fail(runtime::Errorf("parse {}: {}", runtime::Quote(baseURL), parsed.error().message()));
  }
  urls::url u(*parsed);
  // Only http and https are mapped; any other scheme, such as an existing ws or wss, is kept.
  if (u.scheme() == "http") {
    u.set_scheme("ws");
  } else if (u.scheme() == "https") {
    u.set_scheme("wss");
  }
  // Replaces any path the base URL had, and the query set below replaces any query it had.
  u.set_path(kRelayPath);

  std::map<std::string, std::string> values{
      {"agent_id", std::string(agentID)},
      {"workspace", runtime::BasePath(runtime::TrimSpace(workspaceDir))},
      {"hostname", hostnameOrDefault(hostname)},
      {"harness", harnessName(harness)},
  };
  // The sequence goes out only together with a token, and then even when it is 0.
  if (!resumeToken.empty()) {
    values["resume_token"] = std::string(resumeToken);
    values["last_received_seq"] = fmt::format("{}", lastReceivedSeq);
  }
  std::string query;
  // Sorted order gives agent_id, harness, hostname, last_received_seq, resume_token, workspace.
  for (const auto& [k, v] : values) {  // std::map: keys in alphabetical order
    if (!query.empty()) query += '&';
    query += FormEscape(k);
    query += '=';
    query += FormEscape(v);
  }
  u.set_encoded_query(query);
  return std::string(u.buffer());
}

std::string redactRelayURL(std::string_view url) {
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed) return std::string(kRedacted);
  urls::url u(*parsed);
  // Only the password is replaced; the user name stays visible.
  if (u.has_password()) u.set_password(kRedacted);
  if (u.has_query()) {
    auto params = u.encoded_params();
    for (auto it = params.begin(); it != params.end(); ++it) {
      // Every resume_token parameter is replaced, duplicates included; replace returns the
      // rewritten position, so the loop goes on after it.
      if ((*it).key == "resume_token") {
        it = params.replace(it, urls::param_pct_view("resume_token", kRedacted));
      }
    }
  }
  return std::string(u.buffer());
}

}  // namespace wexlam::core
