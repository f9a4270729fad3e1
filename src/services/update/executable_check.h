// The checks a downloaded executable passes before it may replace the
// running one: it is an x86-64 Linux ELF executable (so an error page served
// with status 200 is never installed) and, when the manifest publishes a
// digest, its SHA-256 matches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/runtime/error.h"

namespace wexlam::update {

// Fed with the download as it arrives; holds only the ELF header and the
// running digest.
class DownloadVerifier {
 public:
  DownloadVerifier();
  ~DownloadVerifier();
  DownloadVerifier(const DownloadVerifier&) = delete;
  DownloadVerifier& operator=(const DownloadVerifier&) = delete;

  void Update(std::string_view data);
  int64_t Size() const { return size_; }

  // Lower-case hexadecimal SHA-256 of everything fed so far.
  std::string HexDigest() const;

  // Fails unless the data is a non-empty x86-64 Linux executable and, when
  // expectedSha256 is not blank, its digest equals it (case-insensitively).
  runtime::Status Verify(std::string_view channel, std::string_view expectedSha256) const;

 private:
  struct Digest;
  std::unique_ptr<Digest> digest_;
  std::string header_;  // the first kElfHeaderSize bytes
  int64_t size_ = 0;
};

// Size of the ELF64 file header.
inline constexpr size_t kElfHeaderSize = 64;

// Whether header (at least the file's first 64 bytes) starts an ELF64
// little-endian executable or shared object for x86-64 on System V/Linux.
bool IsLinuxX8664Executable(std::string_view header);

}  // namespace wexlam::update
