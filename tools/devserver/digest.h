// SHA-256 digests: of a text (tokens), of a file (served executables, with a
// cache so a large file is hashed again only when it changes), and their
// lower-case hexadecimal form.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "internal/runtime/error.h"
#include "internal/runtime/mutex.h"

namespace wexlam::devserver {

using Sha256 = std::array<unsigned char, 32>;

Sha256 Sha256Of(std::string_view data);
runtime::Result<Sha256> Sha256OfFile(const std::string& path);

std::string HexEncode(std::span<const unsigned char> bytes);
// Parses 64 hexadecimal digits (either case); nullopt-like failure as false.
bool HexDecode(std::string_view hex, Sha256& out);

// Compares two digests in time independent of where they differ.
bool DigestsEqual(const Sha256& a, const Sha256& b);

// Remembers file digests keyed by path and validated by the file's identity
// (device, inode, size, modification time), so a replaced or rewritten file
// is hashed again. Safe for concurrent use.
class FileDigestCache {
 public:
  runtime::Result<Sha256> Get(const std::string& path);

 private:
  struct Stamp {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0, mtimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    Stamp stamp;
    Sha256 digest;
  };
  // Bound on remembered files; the cache is cleared when it is reached (a
  // downloads folder holds a handful of channels).
  static constexpr size_t kMaxEntries = 64;

  runtime::Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace wexlam::devserver
