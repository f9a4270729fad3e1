// Whether this build runs under AddressSanitizer or ThreadSanitizer: their
// runtimes replace the allocator and reserve huge address ranges, so checks
// of resident memory, address-space caps and allocator internals do not
// hold there.
#pragma once

namespace wexlam::testing {

// (GCC names the sanitizers with macros; clang answers __has_feature.)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

}  // namespace wexlam::testing
