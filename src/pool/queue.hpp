// A multi-producer multi-consumer FIFO queue, bounded or not, with non-blocking send and receive, an exact
// length and disconnection: once the last sending end is dropped, or any sender disconnects the queue, sends
// are refused and what is queued stays receivable.
//
// Python-free. One spin lock over a ring buffer: every operation is a handful of instructions under it, so a lock
// that is almost never contended costs less than the retries of a lock-free ring, and it gives what lock-free
// queues do not: one FIFO order across all producers, a length that is exact at every instant, and a batch
// receive that takes up to `max` items in one critical section.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "module/ring.hpp"
#include "module/sync.hpp"

namespace qm {

enum class QueueSendResult { kSent, kFull, kDisconnected };

template <class T, class L = ThreadLocks>
class QueueSender;
template <class T, class L = ThreadLocks>
class QueueReceiver;

namespace queue_detail {

// Invariants: items.size() <= bound; length == items.size() whenever `mutex` is free; senders counts the
// live QueueSender handles and disconnected == (senders == 0) once the first sender has been dropped.
//
// On lines of its own: the queues of a pool are made one after the other, and the workers' channels, each
// used by its own worker, would otherwise share lines with their neighbours.
template <class T, class L>
struct alignas(64) State {
  explicit State(std::size_t bound) : bound(bound) {}

  const std::size_t bound;
  typename L::SpinLock mutex;
  RingQueue<T> items QM_GUARDED_BY(mutex);
  bool disconnected QM_GUARDED_BY(mutex) = false;
  std::size_t senders QM_GUARDED_BY(mutex) = 1;
  // A copy of items.size() for readers that take no lock.
  typename L::template Atomic<std::size_t> length{0};

  void publish_length() QM_REQUIRES(mutex) { length.store(items.size(), std::memory_order_release); }
};

}  // namespace queue_detail

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// A new queue holding at most `bound` items (kUnbounded for no bound): its first sending and its receiving end.
template <class T, class L = ThreadLocks>
std::pair<QueueSender<T, L>, QueueReceiver<T, L>> make_queue(std::size_t bound = kUnbounded);

// A sending end. Copies are further senders; the queue disconnects when the last one is dropped, or when any
// sender disconnects it.
template <class T, class L>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : state_(other.state_) {
    Guard lock(state_->mutex);
    ++state_->senders;
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(const QueueSender&) = delete;
  QueueSender& operator=(QueueSender&&) = delete;
  ~QueueSender() {
    if (!state_) return;
    Guard lock(state_->mutex);
    if (--state_->senders == 0) state_->disconnected = true;
  }

  // Refuses every later send, through any sender; what is queued stays receivable.
  void disconnect() {
    Guard lock(state_->mutex);
    state_->disconnected = true;
  }

  // Appends `item` unless the queue is full or disconnected; `item` is moved from only when it was sent.
  QueueSendResult try_send(T& item) {
    auto& s = *state_;
    Guard lock(s.mutex);
    if (s.disconnected) return QueueSendResult::kDisconnected;
    if (s.items.size() >= s.bound) return QueueSendResult::kFull;
    s.items.push_back(std::move(item));
    s.publish_length();
    return QueueSendResult::kSent;
  }

 private:
  friend std::pair<QueueSender<T, L>, QueueReceiver<T, L>> make_queue<T, L>(std::size_t);
  explicit QueueSender(std::shared_ptr<queue_detail::State<T, L>> state) : state_(std::move(state)) {}
  std::shared_ptr<queue_detail::State<T, L>> state_;
};

// The receiving end; it may be used from any number of threads at once.
template <class T, class L>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;

  // The oldest item, or nothing when the queue is empty.
  std::optional<T> try_recv() {
    auto& s = *state_;
    std::optional<T> out;
    if (s.length.load(std::memory_order_relaxed) == 0) return out;  // cheap miss; a hit is rechecked locked
    Guard lock(s.mutex);
    if (s.items.size() == 0) return out;
    out.emplace(s.items.pop_front());
    s.publish_length();
    return out;
  }

  // Takes up to `max` of the oldest items in order, handing each to `sink` (which must not throw and must not
  // touch this queue); returns how many.
  template <class Sink>
  std::size_t try_recv_many(std::size_t max, Sink&& sink) {
    auto& s = *state_;
    Guard lock(s.mutex);
    std::size_t k = 0;
    for (; k < max && s.items.size() > 0; ++k) sink(s.items.pop_front());
    if (k > 0) s.publish_length();
    return k;
  }

  // The number of queued items at some instant during the call.
  std::size_t len() const noexcept { return state_->length.load(std::memory_order_seq_cst); }

  bool is_disconnected() const {
    auto& s = *state_;
    Guard lock(s.mutex);
    return s.disconnected;
  }

 private:
  friend std::pair<QueueSender<T, L>, QueueReceiver<T, L>> make_queue<T, L>(std::size_t);
  explicit QueueReceiver(std::shared_ptr<queue_detail::State<T, L>> state) : state_(std::move(state)) {}
  std::shared_ptr<queue_detail::State<T, L>> state_;
};

template <class T, class L>
std::pair<QueueSender<T, L>, QueueReceiver<T, L>> make_queue(std::size_t bound) {
  auto state = std::make_shared<queue_detail::State<T, L>>(bound);
  return {QueueSender<T, L>(state), QueueReceiver<T, L>(std::move(state))};
}

}  // namespace qm
