#pragma once
// Clang's thread-safety attributes, spelled as macros so that the locking rules stand in
// the declarations: which mutex guards a member, which lock a method needs or must not
// hold. Clang checks them under -Wthread-safety (the QUILLMAR_THREAD_SAFETY build); other
// compilers see nothing. Annotate with Mutex and MutexLock (annotated_mutex.h): the
// standard library's locks carry no attributes, so the analysis cannot follow them.

#if defined(__clang__)
#define QUILLMAR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUILLMAR_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex"), and a type that holds one for its lifetime.
#define CAPABILITY(x) QUILLMAR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUILLMAR_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the mutex held; a pointer whose target is.
#define GUARDED_BY(x) QUILLMAR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUILLMAR_THREAD_ANNOTATION(pt_guarded_by(x))
// A function called with the mutex held (REQUIRES) or not held (EXCLUDES).
#define REQUIRES(...) QUILLMAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QUILLMAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the mutex, releases it, or takes it when it answers `true`.
#define ACQUIRE(...) QUILLMAR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUILLMAR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUILLMAR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that checks (at run time, or by contract) that the mutex is held.
#define ASSERT_CAPABILITY(x) QUILLMAR_THREAD_ANNOTATION(assert_capability(x))
// A function that answers a reference to the mutex named.
#define RETURN_CAPABILITY(x) QUILLMAR_THREAD_ANNOTATION(lock_returned(x))
// Leaves a function out of the analysis: for the few whose locking it cannot express. Each
// use says why.
#define NO_THREAD_SAFETY_ANALYSIS QUILLMAR_THREAD_ANNOTATION(no_thread_safety_analysis)
