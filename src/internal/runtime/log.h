// The process logger: one JSON object per line with `time`, `level`, `msg`
// and then the record's attributes in the order given.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/runtime/mutex.h"

namespace wexlam::runtime {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR", with a signed offset in between
// ("INFO+2", "DEBUG-1").
std::string LevelName(int level);
// Parses such a name (case-insensitive); nullopt when it names no level.
std::optional<int> ParseLevel(std::string_view text);

struct Attr {
  Attr(std::string_view k, boost::json::value v) : key(k), value(std::move(v)) {}
  Attr(std::string_view k, std::string_view v) : key(k), value(boost::json::string(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(boost::json::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(boost::json::string(v)) {}
  std::string key;
  boost::json::value value;
};

// Writes records to file descriptors it does not own (the caller keeps the
// log file open for the logger's lifetime).
class Logger {
 public:
  // Discards everything.
  Logger() = default;
  Logger(int level, std::vector<int> fds) : level_(level), fds_(std::move(fds)) {}

  int GetLevel() const { return level_; }
  bool Enabled(int level) const { return !fds_.empty() && level >= level_; }

  void Log(int level, std::string_view msg, std::initializer_list<Attr> attrs) const;
  void Log(int level, std::string_view msg, const std::vector<Attr>& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(static_cast<int>(Level::kDebug), msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(static_cast<int>(Level::kInfo), msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(static_cast<int>(Level::kWarn), msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(static_cast<int>(Level::kError), msg, attrs);
  }

  // Formats one record without the trailing line break (exposed for tests).
  static std::string FormatRecord(std::string_view time, int level, std::string_view msg,
                                  const Attr* attrs, size_t n);

 private:
  void Write(int level, std::string_view msg, const Attr* attrs, size_t n) const;

  int level_ = 0;
  std::vector<int> fds_;
  mutable Mutex mu_;  // one record at a time on every output
};

using LoggerPtr = std::shared_ptr<const Logger>;

// The process-wide default logger (discards until one is installed).
LoggerPtr DefaultLogger();
void SetDefaultLogger(LoggerPtr logger);

// RFC 3339 local time with milliseconds, e.g. 2026-12-15T02:43:57.123+01:00.
std::string NowRFC3339Millis();

}  // namespace wexlam::runtime
