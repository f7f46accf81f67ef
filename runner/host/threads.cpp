// The multi-thread suite: a process-wide pool of worker threads that runs the tasks of
// multiThread calls, and recursive mutexes with lock counts.
//
// A multiThread call puts one job (on the caller's stack, so nothing is allocated per
// call) on the pool's list and waits. Workers claim task indices from the job; at most
// the reported CPU count of them work on one job at a time, and every task runs on a
// worker thread, never on the caller's, so multiThreadIsSpawnedThread and
// multiThreadIndex describe the task correctly. Workers are created on demand and kept.
#include "runner/host/internal.h"

#include <algorithm>

namespace mvrun {
namespace detail {

namespace {

thread_local bool tlSpawned = false;
thread_local unsigned tlIndex = 0;

class Pool {
 public:
  static Pool& get() {
    // Never destroyed: workers may still be parked when the process exits.
    static Pool* pool = new Pool;
    return *pool;
  }

  std::atomic<unsigned> cpus{std::max(1u, std::thread::hardware_concurrency())};

  OfxStatus run(OfxThreadFunctionV1* func, unsigned n, void* arg) {
    if (!func) return kOfxStatFailed;
    if (tlSpawned) return kOfxStatErrExists;  // the standard forbids recursive calls
    {
      std::lock_guard<std::mutex> g(logMutex_);
      log_.push_back(n);
    }
    if (n == 0) return kOfxStatOK;
    Job job;
    job.func = func;
    job.arg = arg;
    job.n = n;
    job.cap = std::max(1u, std::min(n, cpus.load()));
    job.render = currentRender();  // the tasks see the caller's render

    std::unique_lock<std::mutex> lk(mutex_);
    while (workers_ < job.cap) {
      try {
        std::thread(&Pool::work, this).detach();
        ++workers_;
      } catch (...) {
        if (workers_ == 0) return kOfxStatFailed;
        job.cap = workers_;
      }
    }
    if (tail_)
      tail_->link = &job;
    else
      head_ = &job;
    tail_ = &job;
    work_.notify_all();
    done_.wait(lk, [&] { return job.done == job.n; });
    return job.failed ? kOfxStatFailed : kOfxStatOK;
  }

  std::vector<unsigned> log() {
    std::lock_guard<std::mutex> g(logMutex_);
    return log_;
  }
  void clearLog() {
    std::lock_guard<std::mutex> g(logMutex_);
    log_.clear();
  }

 private:
  struct Job {
    OfxThreadFunctionV1* func = nullptr;
    void* arg = nullptr;
    unsigned n = 0, cap = 1;
    unsigned next = 0, active = 0, done = 0;
    bool failed = false;
    const RenderContext* render = nullptr;
    Job* link = nullptr;
  };

  // The first job with a task left that may take another worker.
  Job* claimable() {
    for (Job* j = head_; j; j = j->link)
      if (j->active < j->cap) return j;
    return nullptr;
  }
  void unlink(Job* job) {
    Job* prev = nullptr;
    for (Job* j = head_; j; prev = j, j = j->link) {
      if (j != job) continue;
      (prev ? prev->link : head_) = j->link;
      if (tail_ == j) tail_ = prev;
      j->link = nullptr;
      return;
    }
  }

  void work() {
    tlSpawned = true;
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
      Job* j = claimable();
      if (!j) {
        work_.wait(lk);
        continue;
      }
      const unsigned index = j->next++;
      ++j->active;
      if (j->next == j->n) unlink(j);  // every task claimed: nobody else may find it
      lk.unlock();
      bool ok = true;
      tlIndex = index;
      setCurrentRender(j->render);
      try {
        j->func(index, j->n, j->arg);
      } catch (...) {
        ok = false;  // a C++ exception thrown through the C callback
      }
      setCurrentRender(nullptr);
      tlIndex = 0;
      lk.lock();
      --j->active;
      if (!ok) j->failed = true;
      if (++j->done == j->n) done_.notify_all();  // the caller may return right after
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, done_;
  Job* head_ = nullptr;
  Job* tail_ = nullptr;
  unsigned workers_ = 0;

  std::mutex logMutex_;
  std::vector<unsigned> log_;
};

// A recursive mutex with a lock count that a thread other than the owner cannot unlock.
struct HostMutex : Object {
  HostMutex() : Object(Kind::Mutex) {}
  std::mutex m;
  std::condition_variable cv;
  std::thread::id owner;
  int count = 0;
};

OfxStatus mtMultiThread(OfxThreadFunctionV1 func, unsigned int nThreads, void* customArg) {
  try {
    return Pool::get().run(func, nThreads, customArg);
  } catch (...) {
    return kOfxStatFailed;
  }
}
OfxStatus mtNumCPUs(unsigned int* n) {
  if (!n) return kOfxStatFailed;
  *n = Pool::get().cpus.load();
  return kOfxStatOK;
}
OfxStatus mtIndex(unsigned int* index) {
  if (!index) return kOfxStatFailed;
  *index = tlSpawned ? tlIndex : 0;
  return kOfxStatOK;
}
int mtIsSpawned() { return tlSpawned ? 1 : 0; }

OfxStatus mtMutexCreate(OfxMutexHandle* mutex, int lockCount) {
  if (!mutex) return kOfxStatErrBadHandle;
  try {
    auto* m = new HostMutex;
    if (lockCount > 0) {
      m->owner = std::this_thread::get_id();
      m->count = lockCount;
    }
    *mutex = reinterpret_cast<OfxMutexHandle>(static_cast<Object*>(m));
    return kOfxStatOK;
  } catch (...) {
    return kOfxStatErrMemory;
  }
}
HostMutex* mutexFrom(OfxMutexHandle h) { return objectFrom<HostMutex>(h, Kind::Mutex); }
OfxStatus mtMutexDestroy(const OfxMutexHandle h) {
  HostMutex* m = mutexFrom(h);
  if (!m) return kOfxStatErrBadHandle;
  delete m;
  return kOfxStatOK;
}
OfxStatus mtMutexLock(const OfxMutexHandle h) {
  HostMutex* m = mutexFrom(h);
  if (!m) return kOfxStatErrBadHandle;
  const auto me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lk(m->m);
  m->cv.wait(lk, [&] { return m->count <= 0 || m->owner == me; });
  if (m->count < 0) m->count = 0;
  m->owner = me;
  ++m->count;
  return kOfxStatOK;
}
OfxStatus mtMutexUnLock(const OfxMutexHandle h) {
  HostMutex* m = mutexFrom(h);
  if (!m) return kOfxStatErrBadHandle;
  std::lock_guard<std::mutex> g(m->m);
  if (m->count <= 0 || m->owner != std::this_thread::get_id()) return kOfxStatFailed;
  if (--m->count == 0) {
    m->owner = std::thread::id();
    m->cv.notify_one();
  }
  return kOfxStatOK;
}
OfxStatus mtMutexTryLock(const OfxMutexHandle h) {
  HostMutex* m = mutexFrom(h);
  if (!m) return kOfxStatErrBadHandle;
  const auto me = std::this_thread::get_id();
  std::lock_guard<std::mutex> g(m->m);
  if (m->count > 0 && m->owner != me) return kOfxStatFailed;
  if (m->count < 0) m->count = 0;
  m->owner = me;
  ++m->count;
  return kOfxStatOK;
}

const OfxMultiThreadSuiteV1 kThreadSuite = {
    mtMultiThread,  mtNumCPUs,   mtIndex,       mtIsSpawned,    mtMutexCreate,
    mtMutexDestroy, mtMutexLock, mtMutexUnLock, mtMutexTryLock,
};

}  // namespace

void setThreadCPUs(unsigned n) { Pool::get().cpus = std::max(1u, n); }
unsigned threadCPUs() { return Pool::get().cpus.load(); }
std::vector<unsigned> threadRequestLog() { return Pool::get().log(); }
void clearThreadRequestLog() { Pool::get().clearLog(); }
const OfxMultiThreadSuiteV1* threadSuite() { return &kThreadSuite; }

}  // namespace detail

const OfxMultiThreadSuiteV1* multiThreadSuite() { return detail::threadSuite(); }

}  // namespace mvrun
