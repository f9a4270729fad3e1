/*
 * Builds and writes JSON log lines. LevelName and ParseLevel map integer levels to names around
 * four bases spaced four apart, with signed offsets. FormatRecord serialises time, level, message
 * and attributes in order. Write sends each finished line to every descriptor under the logger's
 * mutex. The default logger lives in a static slot guarded by gDefaultMu, replaced by
 * SetDefaultLogger and read by DefaultLogger.
 */
#include "internal/runtime/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "internal/runtime/quote.h"

namespace wexlam::runtime {

std::string LevelName(int level) {
  auto name = [](const char* base, int off) {
    return off == 0 ? std::string(base) : fmt::format("{}{:+d}", base, off);
  };
  // Example: -5 gives "DEBUG-1", 2 gives "INFO+2" and 9 gives "ERROR+1"; levels above 8 stay ERROR
  // with a growing offset.
  if (level < 0) return name("DEBUG", level + 4);
  if (level < 4) return name("INFO", level);
  if (level < 8) return name("WARN", level - 4);
  return name("ERROR", level - 8);
}

std::optional<int> ParseLevel(std::string_view text) {
  std::string upper = ToUpper(text);
  std::string_view t = upper;
  // The first sign splits base from offset: "INFO-2" gives base INFO and offset 2, so the level is
  // -2.
  size_t split = t.find_first_of("+-");
  std::string_view base = t.substr(0, split);
  int value;
  if (base == "DEBUG") {
    value = -4;
  } else if (base == "INFO") {
    value = 0;
  } else if (base == "WARN") {
    value = 4;
  } else if (base == "ERROR") {
    value = 8;
  } else {
    return std::nullopt;
  }
  if (split == std::string_view::npos) return value;
  std::string_view off = t.substr(split + 1);
  // At most nine digits keep n*10 within int; a bare sign such as "INFO+" is rejected.
  if (off.empty() || off.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : off) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // Example: "warn-1" becomes "WARN-1", which gives 4 - 1 = 3, and LevelName prints that as
  // "INFO+3".
  return t[split] == '+' ? value + n : value - n;
}

std::string NowRFC3339Millis() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  // The modulo of a negative count, before the epoch, is negative; adding 1000 brings it back into
  // 0 to 999.
  if (millis < 0) millis += 1000;
  std::tm local{};
  localtime_r(&secs, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is in seconds east of UTC.
  long off = local.tm_gmtoff;
  if (off == 0) return fmt::format("{}.{:03d}Z", date, millis);
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Example: an offset of 3600 prints "+01:00", and -19800 prints "-05:30".
  return fmt::format("{}.{:03d}{}{:02d}:{:02d}", date, millis, sign, off / 3600, (off % 3600) / 60);
}

std::string Logger::FormatRecord(std::string_view time, int level, std::string_view msg, const Attr* attrs,
                                 size_t n) {
  std::string line = "{\"time\":";
  // Each string goes through boost::json serialisation, so quotes, backslashes and control
  // characters are escaped.
  line += boost::json::serialize(boost::json::string(time));
  line += ",\"level\":";
  line += boost::json::serialize(boost::json::string(LevelName(level)));
  line += ",\"msg\":";
  line += boost::json::serialize(boost::json::string(msg));
  for (size_t i = 0; i < n; ++i) {
    line += ',';
    line += boost::json::serialize(boost::json::string(attrs[i].key));
    line += ':';
    // Attributes follow in the order given; duplicate keys are written as they come.
    line += boost::json::serialize(attrs[i].value);
  }
  line += '}';
  return line;
}

void Logger::Log(int level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  Write(level, msg, attrs.begin(), attrs.size());
}

void Logger::Log(int level, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!Enabled(level)) return;
  Write(level, msg, attrs.data(), attrs.size());
}

void Logger::Write(int level, std::string_view msg, const Attr* attrs, size_t n) const {
  // Formatting happens before the lock, so only the writes are serialised.
  std::string line = FormatRecord(NowRFC3339Millis(), level, msg, attrs, n);
  line += '\n';
  LockGuard lock(mu_);
  for (int fd : fds_) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      // A write interrupted by a signal is retried.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;  // a broken log output never stops the program
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
}

namespace {
Mutex gDefaultMu;
LoggerPtr& DefaultSlot() REQUIRES(gDefaultMu) {
  // Built on first use; the REQUIRES annotation ties every access to gDefaultMu.
  static LoggerPtr slot = std::make_shared<Logger>();
  return slot;
}
}  // namespace

LoggerPtr DefaultLogger() {
  LockGuard lock(gDefaultMu);
  // Returns a copy of the shared pointer, so a caller keeps the old logger alive after it is
  // replaced.
  return DefaultSlot();
}

void SetDefaultLogger(LoggerPtr logger) {
  LockGuard lock(gDefaultMu);
  // A null logger installs a discarding one, so DefaultLogger never returns null.
  DefaultSlot() = logger ? std::move(logger) : std::make_shared<Logger>();
}

}  // namespace wexlam::runtime
