// Clang's thread-safety analysis attributes; empty for other compilers.
#ifndef TDD_SRC_PLATFORM_THREAD_ANNOTATIONS_H_
#define TDD_SRC_PLATFORM_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define TDD_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
// The argument is dropped, so these builds check no locking.
#define TDD_THREAD_ATTRIBUTE(x)
#endif

#define TDD_CAPABILITY(x) TDD_THREAD_ATTRIBUTE(capability(x))
#define TDD_SCOPED_CAPABILITY TDD_THREAD_ATTRIBUTE(scoped_lockable)
#define TDD_GUARDED_BY(x) TDD_THREAD_ATTRIBUTE(guarded_by(x))
// With no argument the capability is the object itself, as in BinarySemaphore::Acquire; a guard's
// constructor names its parameter instead.
#define TDD_ACQUIRE(...) TDD_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define TDD_RELEASE(...) TDD_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TDD_EXCLUDES(...) TDD_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define TDD_REQUIRES(...) TDD_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// Turns off checking inside one function, as when one thread acquires and another releases.
#define TDD_NO_THREAD_SAFETY_ANALYSIS TDD_THREAD_ATTRIBUTE(no_thread_safety_analysis)

#endif  // TDD_SRC_PLATFORM_THREAD_ANNOTATIONS_H_
