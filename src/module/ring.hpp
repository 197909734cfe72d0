// A growable ring buffer of move-only values, oldest first.
//
// Python-free. Nothing here allocates except `push_back` (when full) and `extract_if` (for what it takes out);
// moving, swapping and taking the front never allocate or throw, so a queue can be emptied in one step under
// a lock and its contents destroyed after the lock is let go.
#pragma once

#include <cstddef>
#include <memory>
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
  ~RingQueue() {
    clear();
    if (buf_ != nullptr) std::allocator<T>().deallocate(buf_, cap_);
  }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  T& operator[](std::size_t i) noexcept { return buf_[wrap(head_ + i)]; }
  const T& operator[](std::size_t i) const noexcept { return buf_[wrap(head_ + i)]; }

  // Strong guarantee: on std::bad_alloc the queue and `value` are unchanged.
  void push_back(T&& value) {
    if (size_ == cap_) grow();
    ::new (static_cast<void*>(buf_ + wrap(head_ + size_))) T(std::move(value));
    ++size_;
  }

  // The front value, taken out. The queue must not be empty.
  T pop_front() noexcept {
    T& front = buf_[head_];
    T value(std::move(front));
    front.~T();
    head_ = wrap(head_ + 1);
    --size_;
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
    return taken;
  }

  template <class F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < size_; ++i) f((*this)[i]);
  }

 private:
  std::size_t wrap(std::size_t i) const noexcept { return i & (cap_ - 1); }  // cap_ is a power of two

  void clear() noexcept {
    for (std::size_t i = 0; i < size_; ++i) (*this)[i].~T();
    size_ = 0;
    head_ = 0;
  }

  void grow() {
    const std::size_t cap = cap_ == 0 ? 4 : cap_ * 2;
    T* buf = std::allocator<T>().allocate(cap);
    for (std::size_t i = 0; i < size_; ++i) {
      T& v = (*this)[i];
      ::new (static_cast<void*>(buf + i)) T(std::move(v));
      v.~T();
    }
    if (buf_ != nullptr) std::allocator<T>().deallocate(buf_, cap_);
    buf_ = buf;
    cap_ = cap;
    head_ = 0;
  }

  T* buf_ = nullptr;
  std::size_t cap_ = 0;   // 0 or a power of two
  std::size_t head_ = 0;  // index of the front
  std::size_t size_ = 0;
};

}  // namespace qm
