// A vector with a few elements inline, for the wakes an operation collects.
//
// Python-free.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

namespace qm {

// A vector with room for N elements inline: collecting a wake or two allocates nothing.
template <class T, std::size_t N>
class InlineVec {
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  InlineVec() noexcept = default;
  InlineVec(const InlineVec&) = delete;
  InlineVec& operator=(const InlineVec&) = delete;
  // Most operations collect nothing: their destruction is one test, inlined where it stands.
  [[gnu::always_inline]] ~InlineVec() {
    if (size_ != 0 || data_ != inline_data()) [[unlikely]] release();
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }

  // Makes room for `n` elements in all (may throw std::bad_alloc; nothing changes then).
  void reserve(std::size_t n) {
    if (n <= cap_) return;
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    T* fresh = static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)}));
    for (std::size_t i = 0; i < size_; ++i) {
      new (&fresh[i]) T(std::move(data_[i]));
      data_[i].~T();
    }
    if (data_ != inline_data()) ::operator delete(data_, std::align_val_t{alignof(T)});
    data_ = fresh;
    cap_ = n;
  }
  // The caller has reserved room.
  void push_back(T&& value) noexcept {
    new (&data_[size_]) T(std::move(value));
    ++size_;
  }
  void clear() noexcept {
    for (std::size_t i = 0; i < size_; ++i) data_[i].~T();
    size_ = 0;
  }

 private:
  [[gnu::noinline]] void release() noexcept {
    clear();
    if (data_ != inline_data()) ::operator delete(data_, std::align_val_t{alignof(T)});
  }
  T* inline_data() noexcept { return reinterpret_cast<T*>(inline_); }

  alignas(T) unsigned char inline_[N * sizeof(T)];
  T* data_ = inline_data();
  std::size_t size_ = 0;
  std::size_t cap_ = N;
};

}  // namespace qm
