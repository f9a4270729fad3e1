// Logs what an ACP harness child prints, line by line. Standard error lines
// are warnings; standard output lines (the ACP traffic itself) are debug
// records with a short summary of the message when one can be read.
// Nothing here is parsed for results: results come only through the ACP
// transport.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/runtime/log.h"
#include "internal/runtime/mutex.h"

namespace wexlam::harness {

// The decoded summary of one ACP line (see parseACPLogMessage).
struct acpLogMessage {
  std::string Summary{};
  std::string ID{};
  std::string Method{};
  std::string SessionID{};
  std::string Update{};
  std::string Status{};
  std::string ToolCallID{};
  std::string Title{};
  std::string StopReason{};
  std::string Text{};
};

// Summarises one line of a harness's ACP output: "<harnessName> ACP error",
// " ACP prompt finished", " ACP session ready", " ACP response",
// " ACP update" or " ACP notification". nullopt for a line that is not a
// JSON object of the ACP shape, or that fits none of these.
std::optional<acpLogMessage> parseACPLogMessage(std::string_view line, std::string_view harnessName);

// A line logger for one output stream ("stdout" or "stderr") of one harness
// child. Write and Flush may be called from different tasks.
class ACPLogger {
 public:
  // The longest line logged; the rest of a longer line is dropped (and so
  // never held in memory).
  static constexpr size_t kMaxLineBytes = 64 << 10;

  ACPLogger(runtime::LoggerPtr logger, std::string harnessName, std::string requestID, std::string stream);

  // Logs every complete line; keeps the rest for later. Never fails.
  void Write(std::string_view bytes);
  // Logs whatever is left without a final newline.
  void Flush();

 private:
  void LogLine(std::string_view line) const;

  const runtime::LoggerPtr logger_;
  const std::string harnessName_;
  const std::string requestID_;
  const std::string stream_;
  runtime::Mutex mu_;
  std::string pending_ GUARDED_BY(mu_);
  bool skipping_ GUARDED_BY(mu_) = false;  // dropping the rest of a long line
};

}  // namespace wexlam::harness
