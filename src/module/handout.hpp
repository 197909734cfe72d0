// The hand-out of the lock and the wait group: a wake list built before the core commits, then filled.
//
// Room first. Their cores take `room`, the size of the wake list the caller has made (`PairList::kNoRoom`
// before it has made one), and commit a hand-off only when that is exactly the number of pairs due (the lock
// also when nobody is due); otherwise they change nothing and say how many are due. So the list's Python
// objects are made with no mutex held and before anybody is admitted: a MemoryError leaves the state as it
// was, and nothing fails once a call has committed.
#pragma once

#include <Python.h>

#include <cstddef>
#include <functional>

#include "module/bind.hpp"

namespace qm {

// A wake list made before the state changes: a list of `room()` new, empty 2-tuples, filled without
// allocating from the pairs that a committed call hands out. The cores of the lock and the wait group commit
// a hand-off only when the caller has room for exactly the pairs due, so that a list that cannot be made
// fails the call before anybody has been admitted.
class PairList {
 public:
  static constexpr std::size_t kNoRoom = static_cast<std::size_t>(-1);

  // kNoRoom until prepare() made a list.
  std::size_t room() const noexcept { return list_ ? size_ : kNoRoom; }
  // Makes a list of `n` tuples in place of the current one. Throws PyErrorSet; nothing else changes.
  void prepare(std::size_t n);
  // Tuple `i` takes over the references of `pair`. Allocates nothing.
  void put(std::size_t i, WaiterPair& pair) noexcept;
  // The list, every tuple filled (a new reference).
  PyObject* release() noexcept { return list_.release(); }

 private:
  Ref list_;
  std::size_t size_ = 0;
};


// Runs `call(room)` until it commits, making room in between for the pairs it says are due; returns None
// when the committed call hands nobody out, otherwise a new list of (first, future) tuples in the order the
// result gives them. `part(result)` is what the hand-out reads of a result: `committed` and `due` as above,
// `hands_out()` and `for_each(f)`. Whatever else the result holds (pairs taken out of a queue) is released on
// return, after the list is filled and with the core's mutex let go.
template <class Call, class Part = std::identity>
PyObject* hand_out(Call&& call, Part&& part = {}) {
  PairList list;
  for (;;) {
    auto result = call(list.room());
    auto& r = part(result);
    if (!r.committed) {
      list.prepare(r.due);  // may raise MemoryError: nothing has changed
      continue;
    }
    if (!r.hands_out()) return none();
    std::size_t i = 0;
    r.for_each([&](WaiterPair& p) { list.put(i++, p); });
    return list.release();
  }
}

}  // namespace qm
