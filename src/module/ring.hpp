// A growable ring buffer of move-only values, oldest first: push at either end, pop at the front, take out
// from the middle.
//
// Python-free. Capacity is 0 or a power of two, doubling when full and halving once less than a quarter is
// used, so n values never hold more than 4n slots (at least 16). Growth happens before anything moves, so a
// push that throws std::bad_alloc leaves the ring and the value as they were; shrinking is only an
// optimisation and is skipped when it cannot allocate. Swapping and moving never allocate, so a queue can be
// emptied in one step under a lock and its contents destroyed after the lock is let go. Values are never
// copied.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace qm {

template <class T>
class RingQueue {
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_destructible_v<T>);

 public:
  RingQueue() noexcept = default;
  RingQueue(RingQueue&& other) noexcept { swap(other); }
  RingQueue& operator=(RingQueue&& other) noexcept {
    RingQueue old(std::move(*this));
    swap(other);
    return *this;  // `old` is destroyed here, after *this is consistent
  }
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  // A queue that never held anything has no buffer: its destruction is one test, inlined where it stands.
  [[gnu::always_inline]] ~RingQueue() {
    if (buf_ != nullptr) [[unlikely]] release();
  }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }

  T& operator[](std::size_t i) noexcept { return buf_[wrap(head_ + i)]; }
  const T& operator[](std::size_t i) const noexcept { return buf_[wrap(head_ + i)]; }
  T& front() noexcept { return buf_[head_]; }

  void push_back(T&& value) {
    if (size_ == cap_) grow();
    ::new (static_cast<void*>(buf_ + wrap(head_ + size_))) T(std::move(value));
    ++size_;
  }
  void push_front(T&& value) {
    if (size_ == cap_) grow();
    head_ = wrap(head_ + cap_ - 1);
    ::new (static_cast<void*>(buf_ + head_)) T(std::move(value));
    ++size_;
  }

  // Makes room for `extra` more values, so that that many pushes allocate nothing. Throws std::bad_alloc
  // and leaves the ring as it was when the room cannot be had.
  void reserve(std::size_t extra) {
    if (extra <= cap_ - size_) return;
    std::size_t cap = cap_ == 0 ? kMinCapacity : cap_;
    while (cap - size_ < extra) {
      if (cap > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
      cap *= 2;
    }
    if (!move_to(cap)) throw std::bad_alloc();
  }

  // The front value, taken out. The queue must not be empty.
  T pop_front() noexcept {
    T& front = buf_[head_];
    T value(std::move(front));
    front.~T();
    head_ = wrap(head_ + 1);
    --size_;
    maybe_shrink();
    return value;
  }

  // Takes out value i, keeping the order of the others.
  T erase(std::size_t i) noexcept {
    T value(std::move((*this)[i]));
    for (std::size_t j = i + 1; j < size_; ++j) (*this)[j - 1] = std::move((*this)[j]);
    (*this)[size_ - 1].~T();
    --size_;
    maybe_shrink();
    return value;
  }

  void swap(RingQueue& other) noexcept {
    std::swap(buf_, other.buf_);
    std::swap(cap_, other.cap_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

  // Takes out every value for which `pred` holds, in order, keeping the others in theirs; one scan to count
  // and one to move. On std::bad_alloc (from the result's storage) the queue is unchanged.
  template <class Pred>
  std::vector<T> extract_if(Pred&& pred) {
    std::vector<T> taken;
    std::size_t n = 0;
    for (std::size_t i = 0; i < size_; ++i) n += pred(std::as_const((*this)[i])) ? 1 : 0;
    if (n == 0) return taken;
    taken.reserve(n);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      T& v = (*this)[i];
      if (pred(std::as_const(v))) {
        taken.push_back(std::move(v));  // within the reserved capacity: no allocation
      } else {
        if (kept != i) {  // the slot at `kept` was moved from already
          T& slot = (*this)[kept];
          slot.~T();
          ::new (static_cast<void*>(&slot)) T(std::move(v));
        }
        ++kept;
      }
    }
    for (std::size_t i = kept; i < size_; ++i) (*this)[i].~T();  // moved-from values own nothing
    size_ = kept;
    maybe_shrink();
    return taken;
  }

  template <class F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < size_; ++i) f((*this)[i]);
  }

 private:
  static constexpr std::size_t kMinCapacity = 16;

  std::size_t wrap(std::size_t i) const noexcept { return i & (cap_ - 1); }  // cap_ is a power of two

  static T* allocate(std::size_t n) noexcept {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) return nullptr;
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)}, std::nothrow));
  }
  [[gnu::noinline]] void release() noexcept {
    clear();
    deallocate(buf_);
  }
  static void deallocate(T* p) noexcept {
    if (p != nullptr) ::operator delete(p, std::align_val_t{alignof(T)});
  }

  void clear() noexcept {
    for (std::size_t i = 0; i < size_; ++i) (*this)[i].~T();
    size_ = 0;
    head_ = 0;
  }

  // Moves the values, in order, into a buffer of `cap` slots; false when it cannot be allocated.
  bool move_to(std::size_t cap) noexcept {
    T* fresh = allocate(cap);
    if (fresh == nullptr) return false;
    for (std::size_t i = 0; i < size_; ++i) {
      T& v = (*this)[i];
      ::new (static_cast<void*>(fresh + i)) T(std::move(v));
      v.~T();
    }
    deallocate(buf_);
    buf_ = fresh;
    cap_ = cap;
    head_ = 0;
    return true;
  }
  void grow() {
    if (cap_ > std::numeric_limits<std::size_t>::max() / 2 || !move_to(cap_ == 0 ? kMinCapacity : cap_ * 2)) {
      throw std::bad_alloc();
    }
  }
  void maybe_shrink() noexcept {
    if (cap_ > kMinCapacity && size_ < cap_ / 4) move_to(cap_ / 2);
  }

  T* buf_ = nullptr;
  std::size_t cap_ = 0;   // 0 or a power of two
  std::size_t head_ = 0;  // index of the front
  std::size_t size_ = 0;
};

}  // namespace qm
