// Lock contracts that clang's thread-safety analysis checks at compile time
// (-Wthread-safety): which mutex guards a field, which locks a function
// expects its caller to hold or not to hold. Other compilers see nothing.
//
//   int count_ GUARDED_BY(mu_);              read or written only under mu_
//   void FlushLocked() REQUIRES(mu_);        the caller holds mu_
//   void Send(...) EXCLUDES(mu_);            the caller must not hold mu_
//
// A predicate handed to a condition variable runs with the lock held; say so
// on the lambda: cv_.wait(lock, [&]() REQUIRES(mu_) { return ready_; }).
#pragma once

#if defined(__clang__)
#define WEXLAM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define WEXLAM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) WEXLAM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY WEXLAM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) WEXLAM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) WEXLAM_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) WEXLAM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) WEXLAM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) WEXLAM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) WEXLAM_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) WEXLAM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) WEXLAM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) WEXLAM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) WEXLAM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) WEXLAM_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) WEXLAM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) WEXLAM_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) WEXLAM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) WEXLAM_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) WEXLAM_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS WEXLAM_THREAD_ANNOTATION(no_thread_safety_analysis)
