/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call over a string or by
 * streaming a file in 64 KiB reads. It also converts digests to and from hex and compares them in
 * constant time. FileDigestCache::Get stats the file and returns the remembered digest when the
 * stat stamp is unchanged. Otherwise it hashes outside the lock via Sha256OfFile and stores the
 * result under the lock.
 */
#include "tools/devserver/digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "internal/runtime/unique_fd.h"
#include "internal/runtime/mutex.h"

namespace wexlam::devserver {

namespace {

// Deleter that lets unique_ptr free the digest context on every return path of Sha256OfFile.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Sha256 Sha256Of(std::string_view data) {
  Sha256 out{};
  unsigned int len = 0;
  // len receives the written length, 32 for SHA-256, and is not used further; out starts zeroed.
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

runtime::Result<Sha256> Sha256OfFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of child processes; UniqueFd closes it on every return.
  runtime::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return runtime::Fail(runtime::PathError("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return runtime::Fail(runtime::NewError("sha256: cannot initialise digest"));
  }
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return runtime::Fail(runtime::PathError("read", path, errno));
    }
    // End of file ends the loop; an empty file yields the digest of zero bytes.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  Sha256 out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

std::string HexEncode(std::span<const unsigned char> digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    // High nibble first: byte 0xa7 becomes "a7".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

bool HexDecode(std::string_view hex, Sha256& out) {
  // Exactly 64 characters are required and out is untouched on a length mismatch; a bad digit
  // found later returns false with out partly overwritten.
  if (hex.size() != out.size() * 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // E.g. "A","f" gives 10 << 4 | 15 = 0xaf.
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

bool DigestsEqual(const Sha256& a, const Sha256& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

runtime::Result<Sha256> FileDigestCache::Get(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return runtime::Fail(runtime::PathError("stat", path, errno));
  // Seconds and nanoseconds fold into one count, e.g. 5 s and 7 ns give 5000000007.
  const Stamp stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::int64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  {
    runtime::LockGuard lock(mu_);
    // A hit needs the path present and an identical stamp; any change in device, inode, size or
    // mtime falls through to rehashing.
    if (auto it = entries_.find(path); it != entries_.end() && it->second.stamp == stamp) return it->second.digest;
  }
  // Hashing happens outside the lock; two concurrent first requests may both
  // hash the file, which is harmless.
  auto digest = Sha256OfFile(path);
  // Failures are not cached, so a later request tries again.
  if (!digest) return digest;
  runtime::LockGuard lock(mu_);
  // On reaching kMaxEntries the whole map is dropped rather than one entry evicted; each file is
  // then hashed again on its next request.
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_[path] = Entry{stamp, *digest};
  return digest;
}

}  // namespace wexlam::devserver
