// Identifiers of the relay: the user an agent id belongs to, new session
// ids, and resume tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/runtime/error.h"

namespace wexlam::devserver {

// Agents name themselves "u<user id>-<host>-<workspace>-<digest>-<harness>":
// the user id in decimal after "u", ended by "-". nullopt when the id does
// not start that way (or the number is not a positive 63-bit integer).
std::optional<std::int64_t> AgentIdUser(std::string_view agentID);

// The kinds of relay sessions, named by the session id's prefix.
enum class SessionKind { kCoding, kProxy, kSocks };

// "p" and "s" (as written in --bridge) to a stream kind.
std::optional<SessionKind> StreamKindFromLetter(std::string_view letter);

// The kind's prefix followed by 32 lower-case hexadecimal digits of fresh
// random bytes (never all zero: that id stands for "no session").
runtime::Result<std::string> NewSessionID(SessionKind kind);

// Whether `id` is the id of a coding session as phones keep it to resume:
// exactly 32 lower-case hexadecimal digits, not all zero.
bool ValidCodingSessionID(std::string_view id);

// 64 hexadecimal digits of fresh random bytes.
runtime::Result<std::string> NewResumeToken();

// Compares two secrets in time independent of where they differ.
bool SecretsEqual(std::string_view a, std::string_view b);

}  // namespace wexlam::devserver
