// What the tests of the channel core share: the peer that reaches its mutex, int handles, the wakes an
// operation collected in firing order, short forms of the operations, and the invariant check.
#pragma once

#include "channel/core.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qm {

// Reaches the core's mutex: can this thread take it now? (Single-threaded tests only.)
struct ChannelCoreTestPeer {
  template <class Core>
  static bool lock_is_free(Core& core) {
    if (!core.mutex_.try_lock()) return false;
    core.mutex_.unlock();
    return true;
  }
  template <class Core>
  static std::uint64_t occupied(Core& core) {
    MutexLock lock(core.mutex_);
    return core.queue_.size() + core.reserved_;
  }
};

namespace channel_test {

using Core = ChannelCore<int, int>;
using Kind = Core::WakeKind;
using Fx = Core::Effects;
using W = Core::Waiter;

struct Seen {
  Kind kind;
  int loop, fut, token, item;
  bool operator==(const Seen&) const = default;
};

// The wakes of `fx` in firing order: the wake list, then what close failed and woke.
inline std::vector<Seen> seen(Fx& fx) {
  std::vector<Seen> out;
  for (auto& w : fx.wakes) out.push_back({w.kind, w.entry.loop_obj, w.entry.fut, w.entry.channel_token, w.item});
  for (auto* ring : {&fx.failed_getters, &fx.failed_putters}) {
    for (std::size_t i = 0; i < ring->size(); ++i) {
      const W& e = (*ring)[i];
      out.push_back({Kind::kClosed, e.loop_obj, e.fut, e.channel_token, 0});
    }
  }
  for (std::size_t i = 0; i < fx.closed_watchers.size(); ++i) {
    const W& e = fx.closed_watchers[i];
    out.push_back({Kind::kSelect, e.loop_obj, e.fut, e.channel_token, 0});
  }
  return out;
}

inline auto is(int fut) {
  return [fut](const int& f) { return f == fut; };
}

inline SendResult send(Core& c, int item, Fx& fx) { return c.try_send(int(item), fx).status; }

inline bool send_ok(Core& c, int item) {
  Fx fx;
  return send(c, item, fx) == SendResult::kTaken;
}

inline int recv(Core& c) {  // the item, 0 when empty, -1 when drained
  Fx fx;
  Core::Received r = c.try_recv(fx);
  return r.status == RecvResult::kItem ? *r.item : r.status == RecvResult::kEmpty ? 0 : -1;
}

inline void add_getter(Core& c, int loop, int fut) {
  Fx fx;
  ASSERT_EQ(c.register_getter(W{loop, fut, 0}, fx).status, RecvResult::kEmpty);
}

inline void add_putter(Core& c, int loop, int fut) {
  ASSERT_EQ(c.register_putter(W{loop, fut, 0}).status, PutterResult::kRegistered);
}

inline void add_watcher(Core& c, int loop, int fut, int token) {
  ASSERT_FALSE(c.register_select_watcher(W{loop, fut, token}).has_value());
}

inline bool settle(Core& c, int fut, Settle how, Fx& fx) { return c.settle(is(fut), how, fx).found; }

inline bool settle(Core& c, int fut, Settle how) {
  Fx fx;
  return settle(c, fut, how, fx);
}

inline bool unregister_getter(Core& c, int fut, Fx& fx) { return c.unregister_getter(is(fut), fx).has_value(); }

inline bool unregister_putter(Core& c, int fut, Fx& fx) {
  Core::Settled s;
  return c.unregister_putter(is(fut), s, fx).has_value();
}

inline bool invariants_hold(const Core& c) {
  const char* broken = c.broken_invariant();
  if (broken != nullptr) ADD_FAILURE() << broken;
  return broken == nullptr;
}

// The `fire` of a blocking call whose effects hold no wakes: it only tells the blocked threads.
template <class C>
auto firer(C& core) {
  return [&core](typename C::Effects& fx) { core.notify_blocked(fx); };
}
// The `detached` of a caller that holds no runtime lock.
inline constexpr auto direct = [](auto&& fn) { fn(); };

}  // namespace channel_test
}  // namespace qm
