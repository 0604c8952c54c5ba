// A shared mutex that lets a waiting writer in: once a thread waits to lock exclusively, no
// further shared lock is granted until it has had its turn. The collection's searches overlap
// back to back on several threads, and with a lock that prefers readers (the default of
// std::shared_mutex on glibc) an enrolment, a removal or a change announced by another process
// could wait for as long as the searches go on.
//
// Meets the SharedMutex requirements, so std::unique_lock and std::shared_lock work with it. A
// thread must not take the shared lock twice: with a writer waiting between the two, it would
// wait for itself.
#ifndef PELLUCOR_MATCHER_WRITERPREFERRINGSHAREDMUTEX_H_
#define PELLUCOR_MATCHER_WRITERPREFERRINGSHAREDMUTEX_H_

#include <pthread.h>

#include <system_error>

namespace Pellucor {

class WriterPreferringSharedMutex {
 public:
  WriterPreferringSharedMutex() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int result = pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
    if (result != 0) throw std::system_error(result, std::system_category(), "pthread_rwlock_init");
  }
  ~WriterPreferringSharedMutex() { pthread_rwlock_destroy(&lock_); }
  WriterPreferringSharedMutex(const WriterPreferringSharedMutex&) = delete;
  WriterPreferringSharedMutex& operator=(const WriterPreferringSharedMutex&) = delete;

  void lock() { check(pthread_rwlock_wrlock(&lock_), "pthread_rwlock_wrlock"); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }

  void lock_shared() { check(pthread_rwlock_rdlock(&lock_), "pthread_rwlock_rdlock"); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  static void check(int result, const char* what) {
    if (result != 0) throw std::system_error(result, std::system_category(), what);
  }

  pthread_rwlock_t lock_;
};

}  // namespace Pellucor

#endif  // PELLUCOR_MATCHER_WRITERPREFERRINGSHAREDMUTEX_H_
