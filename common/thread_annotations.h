// Clang's thread-safety attributes, as macros that vanish for compilers
// without them. A member marked GUARDED_BY(mu) may only be touched while mu
// is held, a function marked REQUIRES(mu) only be called with it held, and
// ACQUIRED_BEFORE/ACQUIRED_AFTER state the order of two locks; a build with
// clang's -Wthread-safety (scripts/test makes it an error) reports every
// access and call that breaks them.
#pragma once

#if defined(__clang__)
#define TOVARA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOVARA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TOVARA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TOVARA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TOVARA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TOVARA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TOVARA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TOVARA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TOVARA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TOVARA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TOVARA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TOVARA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TOVARA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TOVARA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TOVARA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TOVARA_THREAD_ANNOTATION(no_thread_safety_analysis)
