/*
 * Serves update channels from a folder. Serve splits the path after kDownloadPrefix into channel
 * and file name and checks both. It then either returns the executable as a file body or passes
 * the request to Manifest. Manifest reads the channel's JSON object, hashes the executable through
 * the FileDigestCache and writes that hex digest into "sha256" before answering. Each refusal is a
 * JSON error response, and read, parse and hash failures are also logged.
 */
#include "tools/devserver/download_routes.h"

#include <boost/json/parse.hpp>

#include "internal/runtime/quote.h"
#include "internal/ioutils/files.h"
#include "tools/devserver/file_util.h"
#include "tools/devserver/json_response.h"

namespace wexlam::devserver {

namespace json = boost::json;

namespace {
// 1 MiB, passed to ReadWholeFile as its size limit.
constexpr size_t kMaxManifestBytes = 1 << 20;
constexpr size_t kMaxChannelNameLength = 64;

// ASCII only and independent of the locale, unlike std::isalnum.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
}  // namespace

bool ValidChannelName(std::string_view name) {
  // The first character must be a letter or digit, which rules out ".", ".." and hidden names;
  // e.g. "rc-1.2" passes, ".rc", "a/b" and a 65-character name fail.
  if (name.empty() || name.size() > kMaxChannelNameLength || !IsAlnum(name.front())) return false;
  for (char c : name) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

DownloadRoutes::DownloadRoutes(std::string dir, runtime::LoggerPtr logger)
    : dir_(std::move(dir)), logger_(std::move(logger)) {}

void DownloadRoutes::Register(Router& router) {
  // The handler captures this, hence the lifetime rule on Register.
  router.HandlePrefix("GET", std::string(kDownloadPrefix), Simple([this](const Request& req) { return Serve(req); }));
}

Response DownloadRoutes::Serve(const Request& req) {
  // The path is still percent-encoded; a channel name with encoded
  // characters is not a plain name and is refused below.
  std::string_view rest = std::string_view(req.path).substr(kDownloadPrefix.size());
  // No slash after the prefix, e.g. /download/agent/stable, names no file and answers 404.
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return ErrorResponse(404, "not found", req.path);
  const std::string channel(rest.substr(0, slash));
  const std::string_view file = rest.substr(slash + 1);
  // Only the two known file names are served, checked before any file system access.
  if (file != kManifestFileName && file != kExecutableFileName) return ErrorResponse(404, "not found", req.path);
  // With no downloads folder configured, each well-formed request gets this 404.
  if (dir_.empty()) return ErrorResponse(404, "no downloads are configured on this server");
  const std::string channelDir = dir_ + "/" + channel;
  // The name check short-circuits before IsDirectory, so a bad name never reaches the file system;
  // both answer the same 404.
  if (!ValidChannelName(channel) || !IsDirectory(channelDir)) {
    return ErrorResponse(404, "unknown channel", "channel " + runtime::Quote(channel));
  }
  if (file == kManifestFileName) return Manifest(channel, channelDir);

  const std::string exe = channelDir + "/" + std::string(kExecutableFileName);
  if (!IsRegularFile(exe)) return ErrorResponse(404, "no executable in channel", "channel " + runtime::Quote(channel));
  Response r;
  r.contentType = "application/octet-stream";
  // The server streams the body from this path; only regular files reach here.
  r.bodyFile = exe;
  return r;
}

Response DownloadRoutes::Manifest(const std::string& channel, const std::string& channelDir) {
  const std::string quoted = "channel " + runtime::Quote(channel);
  const std::string manifestPath = channelDir + "/" + std::string(kManifestFileName);
  if (!IsRegularFile(manifestPath)) return ErrorResponse(404, "no manifest in channel", quoted);
  auto text = ioutils::ReadWholeFile(manifestPath, kMaxManifestBytes);
  if (!text) {
    logger_->Error("reading manifest failed", {{"channel", channel}, {"error", text.error().Message()}});
    return ErrorResponse(500, "cannot read manifest", quoted);
  }
  boost::system::error_code ec;
  // Parse errors come back in ec instead of as an exception.
  json::value doc = json::parse(*text, ec);
  if (ec || !doc.is_object()) {
    const std::string why = ec ? ec.message() : "not a JSON object";
    logger_->Error("invalid manifest", {{"channel", channel}, {"error", why}});
    return ErrorResponse(500, "invalid manifest", quoted + ": " + why);
  }
  // A manifest without its executable would send the agent to a download
  // that cannot succeed, so the channel counts as empty.
  const std::string exe = channelDir + "/" + std::string(kExecutableFileName);
  if (!IsRegularFile(exe)) return ErrorResponse(404, "no executable in channel", quoted);
  auto digest = digests_.Get(exe);
  if (!digest) {
    logger_->Error("hashing executable failed", {{"channel", channel}, {"error", digest.error().Message()}});
    return ErrorResponse(500, "cannot read executable", quoted);
  }
  const std::string hex = HexEncode(*digest);
  json::object& manifest = doc.get_object();
  // An existing "sha256" that is not a string, or differs from the computed hex when compared in
  // lower case, is only logged and then overwritten.
  if (const json::value* old = manifest.if_contains("sha256");
      old != nullptr && !(old->is_string() && runtime::ToLower(old->get_string()) == hex)) {
    logger_->Warn("manifest sha256 does not match the executable; serving the executable's digest",
                  {{"channel", channel}});
  }
  // Added or replaced in the parsed document, so the answer always carries the digest of the file
  // being served.
  manifest["sha256"] = hex;
  return JsonResponse(200, doc);
}

}  // namespace wexlam::devserver
