// Locks with clang's thread-safety annotations (checked with -Wthread-safety; no-ops elsewhere).
//
// Python-free: the cores use these, and so do their tests.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QM_TSA(x) __attribute__((x))
#else
#define QM_TSA(x)
#endif

#define QM_CAPABILITY(x) QM_TSA(capability(x))
#define QM_SCOPED_CAPABILITY QM_TSA(scoped_lockable)
#define QM_GUARDED_BY(x) QM_TSA(guarded_by(x))
#define QM_PT_GUARDED_BY(x) QM_TSA(pt_guarded_by(x))
#define QM_ACQUIRED_AFTER(...) QM_TSA(acquired_after(__VA_ARGS__))
#define QM_REQUIRES(...) QM_TSA(requires_capability(__VA_ARGS__))
#define QM_REQUIRES_SHARED(...) QM_TSA(requires_shared_capability(__VA_ARGS__))
#define QM_ACQUIRE(...) QM_TSA(acquire_capability(__VA_ARGS__))
#define QM_ACQUIRE_SHARED(...) QM_TSA(acquire_shared_capability(__VA_ARGS__))
#define QM_RELEASE(...) QM_TSA(release_capability(__VA_ARGS__))
#define QM_RELEASE_SHARED(...) QM_TSA(release_shared_capability(__VA_ARGS__))
#define QM_RELEASE_GENERIC(...) QM_TSA(release_generic_capability(__VA_ARGS__))
#define QM_TRY_ACQUIRE(...) QM_TSA(try_acquire_capability(__VA_ARGS__))
#define QM_EXCLUDES(...) QM_TSA(locks_excluded(__VA_ARGS__))
#define QM_NO_THREAD_SAFETY_ANALYSIS QM_TSA(no_thread_safety_analysis)

namespace qm {

// A small non-reentrant mutex.
class QM_CAPABILITY("mutex") Mutex {
 public:
  void lock() QM_ACQUIRE() { m_.lock(); }
  void unlock() QM_RELEASE() { m_.unlock(); }
  bool try_lock() QM_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // For condition-variable waits only.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

class QM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) QM_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() QM_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// A reader-writer lock.
class QM_CAPABILITY("rwlock") RwLock {
 public:
  void lock() QM_ACQUIRE() { m_.lock(); }
  void unlock() QM_RELEASE() { m_.unlock(); }
  void lock_shared() QM_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() QM_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

class QM_SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(RwLock& m) QM_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReadLock() QM_RELEASE_GENERIC() { m_.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  RwLock& m_;
};

class QM_SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(RwLock& m) QM_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~WriteLock() QM_RELEASE() { m_.unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  RwLock& m_;
};

}  // namespace qm
