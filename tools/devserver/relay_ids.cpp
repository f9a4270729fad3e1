/*
 * Makes and checks relay identifiers: random session ids and resume tokens come from OpenSSL's
 * generator through RandomBytes, agent ids are parsed for their user number, and secrets are
 * compared by their SHA-256 digests.
 */
#include "tools/devserver/relay_ids.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <limits>

#include "tools/devserver/digest.h"
#include "utils/tunnel/protocol.h"

namespace wexlam::devserver {

namespace {

// Fails rather than returning unfilled bytes when the generator has none.
template <size_t N>
runtime::Result<std::array<unsigned char, N>> RandomBytes() {
  std::array<unsigned char, N> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return runtime::Fail(runtime::NewError("no random bytes available"));
  }
  return bytes;
}

}  // namespace

std::optional<std::int64_t> AgentIdUser(std::string_view agentID) {
  if (agentID.size() < 3 || agentID[0] != 'u') return std::nullopt;
  const size_t dash = agentID.find('-', 1);
  // The dash must follow at least one digit and at most 19, which is the most an int64 can hold;
  // "u-x" and "ux" are refused.
  if (dash == std::string_view::npos || dash == 1 || dash > 20) return std::nullopt;
  std::int64_t id = 0;
  for (size_t i = 1; i < dash; ++i) {
    const char c = agentID[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Stops before id * 10 + digit would pass the int64 maximum, so overflowing numbers give
    // nullopt instead of wrapping.
    if (id > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    id = id * 10 + (c - '0');
  }
  // "u0-..." is refused: only positive user ids count.
  if (id <= 0) return std::nullopt;
  return id;
}

std::optional<SessionKind> StreamKindFromLetter(std::string_view letter) {
  if (letter == "p") return SessionKind::kProxy;
  if (letter == "s") return SessionKind::kSocks;
  return std::nullopt;
}

runtime::Result<std::string> NewSessionID(SessionKind kind) {
  for (;;) {
    auto bytes = RandomBytes<tunnel::kSessionIDBytes>();
    if (!bytes) return runtime::Fail(bytes.error());
    // An all-zero id stands for "no session", so those bytes are drawn again.
    if (std::all_of(bytes->begin(), bytes->end(), [](unsigned char b) { return b == 0; })) continue;
    std::string prefix;
    // A coding session keeps the empty prefix, so its id is the bare hex digits that
    // ValidCodingSessionID accepts.
    if (kind == SessionKind::kProxy) prefix = tunnel::kProxyPrefix;
    if (kind == SessionKind::kSocks) prefix = tunnel::kSocksPrefix;
    return prefix + HexEncode(*bytes);
  }
}

runtime::Result<std::string> NewResumeToken() {
  auto bytes = RandomBytes<32>();
  if (!bytes) return runtime::Fail(bytes.error());
  return HexEncode(*bytes);
}

bool SecretsEqual(std::string_view a, std::string_view b) {
  // Hashing first makes the comparison independent of the lengths too.
  return DigestsEqual(Sha256Of(a), Sha256Of(b));
}

bool ValidCodingSessionID(std::string_view id) {
  if (id.size() != 32) return false;
  bool nonZero = false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    // Tracks whether any digit is not '0', so "000...0" fails even though every character is
    // valid.
    nonZero = nonZero || c != '0';
  }
  return nonZero;
}

}  // namespace wexlam::devserver
