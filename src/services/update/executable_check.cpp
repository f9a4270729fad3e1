/*
 * Checks a streamed download before it may replace the running executable. Update is fed each
 * chunk in order; it keeps only the first 64 bytes for the ELF header test, a running SHA-256 and
 * a byte count. Verify then rejects an empty file, anything that is not an x86-64 Linux ELF
 * executable, and a digest that differs from the non-blank expected one.
 */
#include "services/update/executable_check.h"

#include <elf.h>

#include <openssl/evp.h>

#include "internal/runtime/quote.h"

namespace wexlam::update {

// Holds the OpenSSL digest context with a deleter that frees it, so the context is released with
// the verifier.
struct DownloadVerifier::Digest {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

DownloadVerifier::DownloadVerifier() : digest_(std::make_unique<Digest>()) {
  // Initialisation runs only when the context was allocated; without one no data is hashed and
  // HexDigest returns "".
  if (digest_->ctx) EVP_DigestInit_ex(digest_->ctx.get(), EVP_sha256(), nullptr);
}

DownloadVerifier::~DownloadVerifier() = default;

void DownloadVerifier::Update(std::string_view data) {
  // The header builds up across chunks: chunks of 40 and 40 bytes append 40, then the first 24 of
  // the second, and later chunks add nothing.
  if (header_.size() < kElfHeaderSize) header_.append(data.substr(0, kElfHeaderSize - header_.size()));
  if (digest_->ctx) EVP_DigestUpdate(digest_->ctx.get(), data.data(), data.size());
  size_ += static_cast<int64_t>(data.size());
}

std::string DownloadVerifier::HexDigest() const {
  if (!digest_->ctx) return "";
  // Finalise a copy, so more data may still follow.
  Digest copy;
  // Any failure to copy or finalise gives "", which never equals a non-blank expected digest, so
  // Verify then fails.
  if (!copy.ctx || EVP_MD_CTX_copy_ex(copy.ctx.get(), digest_->ctx.get()) != 1) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(copy.ctx.get(), md, &len) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each digest byte becomes two characters, high nibble first, so SHA-256's 32 bytes give 64
  // lower-case hex digits.
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

runtime::Status DownloadVerifier::Verify(std::string_view channel, std::string_view expectedSha256) const {
  if (size_ == 0) {
    return runtime::Fail(runtime::Errorf("downloaded file from channel {} is empty", channel));
  }
  if (!IsLinuxX8664Executable(header_)) {
    return runtime::Fail(
        runtime::Errorf("downloaded file from channel {} is not an x86-64 Linux executable", channel));
  }
  // Trimming and lower-casing the expected digest makes an upper-case published digest match
  // HexDigest's lower-case output.
  std::string expected = runtime::ToLower(runtime::TrimSpace(expectedSha256));
  if (!expected.empty()) {
    std::string got = HexDigest();
    if (got != expected) {
      return runtime::Fail(runtime::Errorf(
          "checksum mismatch for the download from channel {}: expected sha256 {}, got {}", channel,
          expected, got));
    }
  }
  return runtime::Ok();
}

bool IsLinuxX8664Executable(std::string_view h) {
  if (h.size() < kElfHeaderSize) return false;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(h[i]); };
  if (h.substr(0, SELFMAG) != std::string_view(ELFMAG, SELFMAG)) return false;
  if (byte(EI_CLASS) != ELFCLASS64 || byte(EI_DATA) != ELFDATA2LSB) return false;
  // Both the System V and the GNU OS ABI bytes are accepted.
  if (byte(EI_OSABI) != ELFOSABI_SYSV && byte(EI_OSABI) != ELFOSABI_GNU) return false;
  // e_type and e_machine, little-endian, right after e_ident.
  const unsigned type = byte(16) | (byte(17) << 8);
  const unsigned machine = byte(18) | (byte(19) << 8);
  // ET_DYN is accepted along with ET_EXEC, so position-independent executables pass.
  return (type == ET_EXEC || type == ET_DYN) && machine == EM_X86_64;
}

}  // namespace wexlam::update
