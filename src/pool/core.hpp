// The task queues of the worker pool: a global queue, one bounded channel and one local queue per worker,
// batch pulls from the global queue behind a gate, and the closed/drained protocol.
//
// Python-free: `Task` is an opaque, movable handle (the binding's owned reference). `Metrics` is an optional
// handle to the attached counters: default-constructed means absent, `explicit operator bool` tells whether
// one is held and `->` reaches an object with `add(counter, index, delta)` and `set(counter, index, value)`
// (MetricsCore). Tasks only move between queues; a refused task comes back to the caller. Nothing here drops a
// handle under a lock. `L` is the lock policy (module/sync.hpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "metrics/core.hpp"
#include "module/sync.hpp"
#include "pool/queue.hpp"

namespace qm {

enum class Refusal { kClosed, kIndexOutOfRange };

namespace pool_detail {

// The full fence that pairs a worker's look at the global queue with a push (see push_global), placed right
// after taking a lock of policy L. On x86 every locked instruction orders all earlier stores before all later
// loads, and the real locks take with a compare-exchange: the fence would be a second one, so there only the
// compiler is kept from moving accesses across this point. (Their unlocks are plain stores, or exchanges: no
// fence may lean on an unlock.)
template <class L>
inline void fence_after_lock() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  std::atomic_signal_fence(std::memory_order_seq_cst);
#else
  L::fence();
#endif
}

}  // namespace pool_detail

// A task that a push did not queue, back with the caller, and why.
template <class Task>
struct Refused {
  Task task;
  Refusal why;
};

template <class Task>
struct PopResult {
  std::optional<Task> task;  // the task, when one was found
  bool drained = false;      // the pool is closed and this worker is out of work
};

// On cache lines of its own (it is allocated alone): the fields every worker reads share no line with other
// objects.
template <class Task, class Metrics, class L = ThreadLocks>
class alignas(64) PoolCore {
 public:
  static constexpr std::size_t kChannelCapacity = 256;
  static constexpr std::uint64_t kBatchCeiling = 128;

  // Throws std::bad_alloc when the queues cannot be allocated.
  explicit PoolCore(std::uint64_t num_threads) : n_(num_threads) {
    // Refuse counts whose queues could never fit in memory before trying to allocate them.
    constexpr std::size_t kBytesPerWorker = sizeof(LocalQueue) + sizeof(Sender) + sizeof(Receiver) +
                                            sizeof(queue_detail::State<Task, L>);
    if (num_threads > static_cast<std::uint64_t>(PTRDIFF_MAX) / kBytesPerWorker) throw std::bad_alloc();
    auto [sender, receiver] = make_queue<Task, L>();
    global_sender_.emplace(std::move(sender));
    global_receiver_.emplace(std::move(receiver));
    const auto n = static_cast<std::size_t>(num_threads);
    worker_senders_.reserve(n);
    worker_receivers_.reserve(n);
    locals_ = std::make_unique<LocalQueue[]>(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto [s, r] = make_queue<Task, L>(kChannelCapacity);
      worker_senders_.push_back(std::move(s));
      worker_receivers_.push_back(std::move(r));
    }
  }
  PoolCore(const PoolCore&) = delete;
  PoolCore& operator=(const PoolCore&) = delete;

  std::uint64_t num_threads() const noexcept { return n_; }

  // Puts `task` into the global queue. Refused (the pool is closed), it comes back.
  std::optional<Refused<Task>> push_global(Task&& task) {
    if (closed_.load(std::memory_order_relaxed)) return refuse(std::move(task), Refusal::kClosed);
    // Unbounded: the only refusal is the disconnection made by close(), under the queue's own lock, which
    // is the only lock a push takes. A std::bad_alloc from the queue's growth leaves the task with the caller.
    if (global_sender_->try_send(task) != QueueSendResult::kSent) return refuse(std::move(task), Refusal::kClosed);
    // Full fence after the queue's unlock (a plain store), paired with the one in pop_work: a producer that
    // pushes and then looks for sleeping workers, and a worker that announces its sleep and then looks at the
    // queue, cannot both miss.
    L::fence();
    return std::nullopt;
  }

  // Puts `task` onto worker `index`'s channel, or into the global queue when that channel is full. Refused,
  // it comes back with the reason.
  std::optional<Refused<Task>> push_local(std::uint64_t index, Task&& task) QM_EXCLUDES(metrics_lock_) {
    if (closed_.load(std::memory_order_relaxed) || n_ == 0) return refuse(std::move(task), Refusal::kClosed);
    if (index >= n_) return refuse(std::move(task), Refusal::kIndexOutOfRange);
    switch (worker_senders_[index].try_send(task)) {
      case QueueSendResult::kSent:
        if (has_metrics()) {
          ReadGuard m(metrics_lock_);
          metrics_->add(MetricsCounter::kRemoteSchedule, index, 1);
        }
        return std::nullopt;
      case QueueSendResult::kDisconnected:  // a close() is under way
        return refuse(std::move(task), Refusal::kClosed);
      case QueueSendResult::kFull:
        break;
    }
    return push_global(std::move(task));
  }

  // The worker's next task: its local queue, then a batch from the global queue, then its own channel.
  PopResult<Task> pop_work(std::uint64_t index) QM_EXCLUDES(metrics_lock_) {
    PopResult<Task> result;
    if (index < n_) {
      if (take_local_or_batch(index, result)) return result;
      result.task = worker_receivers_[index].try_recv();  // returned directly, not through the local queue
      if (result.task) return result;
    }
    const auto& global = *global_receiver_;
    // Acquire: every push that close() shut out has completed before this, so its task shows below.
    if (closed_.load(std::memory_order_acquire)) {
      result.drained = local_is_empty(index) && (index >= n_ || worker_receivers_[index].len() == 0) &&
                       global.len() == 0;
      return result;
    }
    if (has_metrics()) {
      ReadGuard m(metrics_lock_);
      metrics_->add(MetricsCounter::kPark, index, 1);
      metrics_->set(MetricsCounter::kInjectionQueueDepth, index, global.len());
    }
    return result;
  }

  // Refuses every later push; what is queued stays for the workers to drain.
  void close() {
    global_sender_->disconnect();
    for (Sender& s : worker_senders_) s.disconnect();
    closed_.store(true, std::memory_order_release);  // after the senders: see pop_work's drained test
  }

  // True from the moment close() has disconnected the global queue.
  bool is_closed() {
    return closed_.load(std::memory_order_relaxed) || global_receiver_->is_disconnected();
  }

  // True when no queue holds a task (whether or not the pool is closed).
  bool is_drained() const {
    if (global_receiver_->len() > 0) return false;
    for (std::uint64_t i = 0; i < n_; ++i) {
      if (!local_is_empty(i)) return false;
    }
    for (const auto& r : worker_receivers_) {
      if (r.len() > 0) return false;
    }
    return true;
  }

  // Attaches `metrics` in place of the previous handle, which is handed back for the caller to drop after
  // this returns.
  Metrics set_metrics(Metrics metrics) QM_EXCLUDES(metrics_lock_) {
    {
      WriteGuard lock(metrics_lock_);
      std::swap(metrics_, metrics);
      metrics_attached_.store(true, std::memory_order_release);
    }
    return metrics;
  }

 private:
  // One worker's local queue, on its own cache lines so that workers never share one.
  struct alignas(64) LocalQueue {
    mutable typename L::SpinLock mutex;
    RingQueue<Task> tasks QM_GUARDED_BY(mutex);  // batches from the global queue, oldest first
  };

  // The front of local queue `index`, else (through the gate while open) the oldest of a batch pulled from
  // the global queue, the rest of which stays in the local queue. False when neither gave a task.
  //
  // Throws std::bad_alloc, with nothing changed, when the local queue cannot make room for the batch.
  bool take_local_or_batch(std::uint64_t index, PopResult<Task>& result) QM_EXCLUDES(metrics_lock_) {
    LocalQueue& local = locals_[index];
    Guard lock(local.mutex);
    if (local.tasks.size() > 0) {
      result.task.emplace(local.tasks.pop_front());
      return true;
    }
    const bool closed = closed_.load(std::memory_order_relaxed);
    auto& global = *global_receiver_;
    // Every look at the global queue comes after this fence (after the local queue's lock, with only loads
    // between), which pairs with push_global's: a worker that announced its sleep and looks here, and a
    // producer that pushed and looks for sleepers, cannot both miss.
    pool_detail::fence_after_lock<L>();
    const std::uint64_t g = global.len();
    if (g == 0) return false;  // nothing to pull: the gate is left alone
    const std::uint64_t batch = std::min(closed ? g : g / n_ + 1, kBatchCeiling);
    // Room for the whole batch before the gate and before any task leaves the global queue: the pull below
    // cannot fail.
    local.tasks.reserve(static_cast<std::size_t>(batch - 1));
    if (!closed) {
      // The gate is full: on to the worker's channel instead of waiting. A gate seen full by a plain load is
      // turned away from without the addition (and the line's round trip) that would be undone at once.
      const std::uint64_t limit = std::max<std::uint64_t>(n_ / 2, 1);
      if (global_pullers_.value.load(std::memory_order_relaxed) >= limit) return false;
      if (global_pullers_.value.fetch_add(1, std::memory_order_relaxed) >= limit) {
        global_pullers_.value.fetch_sub(1, std::memory_order_relaxed);
        return false;
      }
    }
    // The local queue is empty, so the oldest task pulled is the one returned and the rest queue behind it,
    // within the room made above. The sink runs under `lock`, which the analysis does not follow into a lambda.
    const std::size_t k =
        global.try_recv_many(static_cast<std::size_t>(batch), [&](Task&& t) QM_NO_THREAD_SAFETY_ANALYSIS {
          if (result.task) {
            local.tasks.push_back(std::move(t));
          } else {
            result.task.emplace(std::move(t));
          }
        });
    if (k > 0 && has_metrics()) {
      ReadGuard m(metrics_lock_);
      metrics_->add(MetricsCounter::kGlobalPull, index, k);
      metrics_->set(MetricsCounter::kInjectionQueueDepth, index, global.len());
    }
    if (!closed) global_pullers_.value.fetch_sub(1, std::memory_order_relaxed);
    return k > 0;
  }

  static std::optional<Refused<Task>> refuse(Task&& task, Refusal why) {
    return std::optional<Refused<Task>>(Refused<Task>{std::move(task), why});
  }

  bool local_is_empty(std::uint64_t index) const {
    if (index >= n_) return true;
    const LocalQueue& local = locals_[index];
    Guard lock(local.mutex);
    return local.tasks.size() == 0;
  }

  // Metrics are never detached, so a flag read without the lock skips it safely while none was ever set.
  bool has_metrics() const noexcept { return metrics_attached_.load(std::memory_order_acquire); }

  using Sender = QueueSender<Task, L>;
  using Receiver = QueueReceiver<Task, L>;

  // Lock order: a local queue's mutex, then metrics_lock_ (pop_work). Each queue's own lock is taken only
  // inside one queue operation, innermost; close() disconnects the queues under their own locks, so a push
  // takes one lock, its queue's.
  const std::uint64_t n_;

  // Set in the constructor and kept for life; close() disconnects them.
  std::optional<Sender> global_sender_;
  std::optional<Receiver> global_receiver_;
  std::vector<Sender> worker_senders_;      // n
  std::vector<Receiver> worker_receivers_;  // n

  std::unique_ptr<LocalQueue[]> locals_;  // n

  typename L::template Atomic<bool> closed_{false};  // set by close(), never cleared
  // True once set_metrics ran; implies metrics_ holds a handle.
  typename L::template Atomic<bool> metrics_attached_{false};
  // Workers pulling from the global queue right now; at most max(n / 2, 1) pass the gate. Written by every
  // worker that pulls, so on a line of its own, away from the fields that every push and pop reads.
  struct alignas(64) Gate {
    typename L::template Atomic<std::uint64_t> value{0};
  };
  Gate global_pullers_;

  // Taken for reading by every worker that pulls or parks, so on a line of its own too (with the handle it
  // guards).
  alignas(64) typename L::RwLock metrics_lock_;
  Metrics metrics_ QM_GUARDED_BY(metrics_lock_);
};

}  // namespace qm
