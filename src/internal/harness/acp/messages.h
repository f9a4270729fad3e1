// The ACP wire records that the client sends and reads. Decoding ignores
// members it does not know, treats absent and null members as empty, and
// fails on members of the wrong type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/runtime/error.h"

namespace wexlam::acp {

struct ClientInfo {
  std::string name;
  std::string version;
};

struct InitializeRequest {
  int64_t protocolVersion = 0;
  ClientInfo clientInfo;
  std::optional<boost::json::value> capabilities;  // left out when absent
  boost::json::object ToJson() const;
};

struct InitializeResponse {
  int64_t protocolVersion = 0;
  static runtime::Result<InitializeResponse> FromJson(const boost::json::object& o);
};

struct NewSessionRequest {
  std::string workspaceId;  // left out when empty
  std::string cwd;
  boost::json::array mcpServers;  // always written, [] when empty
  boost::json::object ToJson() const;
};

struct SessionMode {
  std::string id;
  std::string name;
};

struct SessionModes {
  std::vector<SessionMode> availableModes;
  std::string currentModeId;
};

struct SessionModel {
  std::string modelId;
  std::string name;
};

struct SessionModels {
  std::vector<SessionModel> availableModels;
  std::string currentModelId;
};

struct ConfigOption {
  std::string type;
  std::string id;
  std::string name;
  // A string value as it is; any other JSON value as its compact text
  // (agents differ in what they put here).
  std::string currentValue;
};

struct NewSessionResponse {
  std::string sessionId;
  std::optional<SessionModes> modes;
  std::optional<SessionModels> models;
  std::vector<ConfigOption> configOptions;
  static runtime::Result<NewSessionResponse> FromJson(const boost::json::object& o);
};

struct ContentBlock {
  std::string type;
  std::string text;  // left out when empty
  boost::json::object ToJson() const;
  static runtime::Result<ContentBlock> FromJson(const boost::json::object& o);
};

struct PromptRequest {
  std::string sessionId;
  std::vector<ContentBlock> prompt;
  boost::json::object ToJson() const;
};

struct PromptUsage {
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  int64_t totalTokens = 0;
  std::optional<int64_t> cachedReadTokens;
  std::optional<int64_t> cachedWriteTokens;
};

struct PromptResponse {
  std::string stopReason;
  std::optional<PromptUsage> usage;
  static runtime::Result<PromptResponse> FromJson(const boost::json::object& o);
};

struct SessionUpdate {
  std::string sessionUpdate;  // the kind of update
  std::optional<ContentBlock> content;
  std::string toolCallId;
  std::string title;
  std::string status;
};

struct SessionUpdateNotification {
  std::string sessionId;
  SessionUpdate update;
  static runtime::Result<SessionUpdateNotification> FromJson(const boost::json::object& o);
};

struct PermissionOption {
  std::string optionId;
  std::string name;
  std::string kind;
};

struct ToolCallInfo {
  std::string toolCallId;
  std::string title;
  std::string status;
  boost::json::object ToJson() const;
};

struct PermissionRequest {
  std::string sessionId;
  std::vector<PermissionOption> options;
  std::optional<ToolCallInfo> toolCall;
  static runtime::Result<PermissionRequest> FromJson(const boost::json::object& o);
};

struct PermissionOutcome {
  std::string outcome;   // "selected" or "cancelled"
  std::string optionId;  // left out when empty
};

struct PermissionResponse {
  PermissionOutcome outcome;
  boost::json::object ToJson() const;
};

// Decodes raw JSON text (an object, or null for an empty record) into T.
template <typename T>
runtime::Result<T> DecodeRecord(std::string_view raw);

}  // namespace wexlam::acp
