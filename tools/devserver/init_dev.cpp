/*
 * Creates a development users file holding one user and the SHA-256 of a fresh random token,
 * returning the file's path and the plain token. InitDev refuses an existing file unless forced,
 * creates the directory, asks NewToken for the secret and only then writes the file, so a failure
 * to get random bytes leaves no new users file behind.
 */
#include "tools/devserver/init_dev.h"

#include <ctime>

#include <array>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <openssl/rand.h>

#include "internal/ioutils/files.h"
#include "internal/runtime/quote.h"
#include "tools/devserver/digest.h"
#include "tools/devserver/file_util.h"

namespace wexlam::devserver {

namespace json = boost::json;

namespace {

// gmtime_r gives UTC without the shared static buffer of gmtime; the 20 characters of
// "YYYY-MM-DDTHH:MM:SSZ" plus the terminator fit in the 32-byte buffer.
std::string NowUtcRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// 32 random bytes hex-encode to the 64 digits after "wxd_".
runtime::Result<std::string> NewToken() {
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes returns 1 only on success, so any other value means no token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return runtime::Fail(runtime::NewError("generating token: no random bytes available"));
  }
  return "wxd_" + HexEncode(bytes);
}

runtime::Result<InitDevResult> InitDev(const std::string& dir, const DevUser& user, bool force) {
  if (runtime::TrimSpace(dir).empty()) return runtime::Fail(runtime::NewError("init-dev: directory is required"));
  InitDevResult out;
  out.usersFile = dir + "/" + std::string(kUsersFileName);
  // Checked before anything is created, so a refused run leaves the directory untouched.
  if (!force && IsRegularFile(out.usersFile)) {
    return runtime::Fail(runtime::Errorf("users file {} already exists (use --force to replace it and revoke its tokens)",
                                         runtime::Quote(out.usersFile)));
  }
  if (auto st = ioutils::MkdirAll(dir, 0700); !st) return runtime::Fail(runtime::Wrap(st.error(), "creating directory"));
  auto token = NewToken();
  if (!token) return runtime::Fail(token.error());
  out.token = *token;

  const std::string now = NowUtcRFC3339();
  json::object u{{"id", user.id},
                 {"email", user.email},
                 {"name", user.name},
                 {"role", user.role},
                 {"token_sha256", HexEncode(Sha256Of(out.token))},
                 {"created_at", now},
                 {"updated_at", now}};
  json::object doc{{"users", json::array{std::move(u)}}};
  // The trailing newline ends the one-line JSON document.
  if (auto st = ioutils::WriteFileAtomic(out.usersFile, json::serialize(doc) + "\n", 0600); !st) {
    return runtime::Fail(runtime::Wrap(st.error(), "writing users file"));
  }
  return out;
}

}  // namespace wexlam::devserver
