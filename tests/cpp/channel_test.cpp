// The channel core driven without Python: int handles for the single-threaded rules, instrumented handles for
// ownership, and many std::threads (blocking waits included) for the stress tests.
#include "channel/core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <deque>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_allocator.hpp"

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
namespace {

using Core = ChannelCore<int, int>;
using Kind = Core::WakeKind;
using Fx = Core::Effects;
using W = Core::Waiter;

// ---- helpers ----

struct Seen {
  Kind kind;
  int loop, fut, token, item;
  bool operator==(const Seen&) const = default;
};

// The wakes of `fx` in firing order: the wake list, then what close failed and woke.
std::vector<Seen> seen(Fx& fx) {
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

auto is(int fut) {
  return [fut](const int& f) { return f == fut; };
}

SendResult send(Core& c, int item, Fx& fx) { return c.try_send(int(item), fx).status; }

bool send_ok(Core& c, int item) {
  Fx fx;
  return send(c, item, fx) == SendResult::kTaken;
}

int recv(Core& c) {  // the item, 0 when empty, -1 when drained
  Fx fx;
  Core::Received r = c.try_recv(fx);
  return r.status == RecvResult::kItem ? *r.item : r.status == RecvResult::kEmpty ? 0 : -1;
}

void add_getter(Core& c, int loop, int fut) {
  Fx fx;
  ASSERT_EQ(c.register_getter(W{loop, fut, 0}, fx).status, RecvResult::kEmpty);
}

void add_putter(Core& c, int loop, int fut) {
  ASSERT_EQ(c.register_putter(W{loop, fut, 0}).status, PutterResult::kRegistered);
}

void add_watcher(Core& c, int loop, int fut, int token) {
  ASSERT_FALSE(c.register_select_watcher(W{loop, fut, token}).has_value());
}

bool settle(Core& c, int fut, Settle how, Fx& fx) { return c.settle(is(fut), how, fx).found; }

bool settle(Core& c, int fut, Settle how) {
  Fx fx;
  return settle(c, fut, how, fx);
}

bool unregister_getter(Core& c, int fut, Fx& fx) { return c.unregister_getter(is(fut), fx).has_value(); }

bool unregister_putter(Core& c, int fut, Fx& fx) {
  Core::Settled s;
  return c.unregister_putter(is(fut), s, fx).has_value();
}

bool invariants_hold(const Core& c) {
  const char* broken = c.broken_invariant();
  if (broken != nullptr) ADD_FAILURE() << broken;
  return broken == nullptr;
}

// ---- storage ----

TEST(ChannelRing, KeepsOrderAcrossWrapGrowthAndErase) {
  RingQueue<int> r;
  std::deque<int> model;
  std::mt19937 rng(7);
  int next = 1;
  for (int step = 0; step < 20000; ++step) {
    int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      r.push_back(int(next));
      model.push_back(next++);
    } else if (op < 9 && !model.empty()) {
      ASSERT_EQ(r.pop_front(), model.front());
      model.pop_front();
    } else if (!model.empty()) {
      std::size_t i = rng() % model.size();
      ASSERT_EQ(r.erase(i), model[i]);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
    }
    ASSERT_EQ(r.size(), model.size());
    // Halved below a quarter full, so never more than four slots per element beyond the minimum.
    ASSERT_LE(r.capacity(), std::max<std::size_t>(16, 4 * (r.size() + 1)));
  }
  for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(r[i], model[i]);
}

TEST(ChannelRing, CapacityIsBelowTwiceTheSizeAndShrinks) {
  RingQueue<int> r;
  for (int i = 0; i < 100000; ++i) r.push_back(int(i));
  EXPECT_EQ(r.capacity(), 131072u);
  while (r.size() > 10) r.pop_front();
  EXPECT_LE(r.capacity(), 64u);
  while (!r.empty()) r.pop_front();
  EXPECT_LE(r.capacity(), 16u);
}

// ---- deadlines ----

TEST(ChannelDeadline, RoundsToTheNearestNanosecondTiesToEven) {
  struct Case {
    double seconds;
    unsigned long long ns;
  } cases[] = {
      {0.0, 0},
      {1.0, 1'000'000'000},
      {1.5, 1'500'000'000},
      {std::ldexp(1.0, -10), 976'562},       // 976562.5: even below
      {3 * std::ldexp(1.0, -10), 2'929'688},  // 2929687.5: even above
      {1e-9, 1},
      {4e-10, 0},
      {6e-10, 1},
      {std::ldexp(1.0, -1074), 0},
      {1e10, 10'000'000'000'000'000'000ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<unsigned long long>(Deadline::nanoseconds_of(c.seconds)), c.ns) << c.seconds;
  }
  // Beyond 64 bits of nanoseconds: 2**63 seconds.
  unsigned __int128 big = Deadline::nanoseconds_of(std::ldexp(1.0, 63));
  EXPECT_TRUE(big == static_cast<unsigned __int128>(1'000'000'000) << 63);
}

TEST(ChannelDeadline, ClampsAndRefusesWhatCannotBeHeld) {
  Deadline base{100, 999'999'999};
  for (double d : {-5.0, -0.0, std::nan("")}) {
    Deadline t = base.plus(d);
    EXPECT_EQ(t.sec, 100);
    EXPECT_EQ(t.nsec, 999'999'999u);
  }
  Deadline t = base.plus(1e-9);
  EXPECT_EQ(t.sec, 101);
  EXPECT_EQ(t.nsec, 0u);
  auto message = [&](double d, Deadline from) -> std::string {
    try {
      from.plus(d);
    } catch (const Panic& p) {
      return p.what();
    }
    return "";
  };
  const std::string too_big = "cannot convert float seconds to Duration: value is either too big or NaN";
  const std::string overflow = "overflow when adding duration to instant";
  EXPECT_EQ(message(std::numeric_limits<double>::infinity(), base), too_big);
  EXPECT_EQ(message(18446744073709551616.0, base), too_big);
  EXPECT_EQ(message(1e19, base), overflow);
  EXPECT_EQ(message(2.0, Deadline{std::numeric_limits<std::int64_t>::max() - 1, 999'999'999}), overflow);
  EXPECT_EQ(message(1e18, base), "");
  const Deadline five{5, 10};
  EXPECT_TRUE(five.reached_by(Deadline{5, 10}));
  EXPECT_FALSE(five.reached_by(Deadline{4, 999'999'999}));
  EXPECT_TRUE(five.reached_by(Deadline{6, 0}));
}

// ---- transfers ----

TEST(ChannelCore, UnboundedTakesEverythingAndIsNeverFull) {
  Core c(0);
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(send_ok(c, i));
  EXPECT_FALSE(c.full());
  EXPECT_EQ(c.qsize(), 100u);
  EXPECT_EQ(c.register_putter(W{1, 2, 0}).status, PutterResult::kRoom);
  EXPECT_EQ(c.putters_len(), 0u);
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(recv(c), i);
  EXPECT_EQ(recv(c), 0);
}

TEST(ChannelCore, BoundedRefusesWhenFullOrWhileAPutterWaits) {
  Core c(1);
  EXPECT_TRUE(send_ok(c, 1));
  Fx refused;
  auto r = c.try_send(2, refused);
  EXPECT_EQ(r.status, SendResult::kNoRoom);
  EXPECT_EQ(r.back, 2);  // the item comes back
  EXPECT_TRUE(c.full());
  EXPECT_EQ(c.qsize(), 1u);
  add_putter(c, 10, 11);
  EXPECT_EQ(recv(c), 1);  // grants the putter
  EXPECT_EQ(c.reserved(), 1u);
  EXPECT_TRUE(c.empty());
  EXPECT_TRUE(c.full());  // empty and full: the granted slot counts
  EXPECT_FALSE(send_ok(c, 3));

  Core d(2);
  EXPECT_TRUE(send_ok(d, 1));
  EXPECT_TRUE(send_ok(d, 2));
  add_putter(d, 10, 11);
  add_putter(d, 10, 12);
  EXPECT_EQ(recv(d), 1);
  EXPECT_EQ(d.putters_len(), 1u);
  // Room is granted to putters only: a free slot while a putter waits still refuses a send.
  EXPECT_EQ(d.register_putter(W{1, 12, 0}).status, PutterResult::kRegistered);
  EXPECT_EQ(d.putters_len(), 2u);
  EXPECT_FALSE(send_ok(d, 9));
}

TEST(ChannelCore, SendHandsOffToTheOldestGetterThenGrantsWhileThereIsRoom) {
  Core c(2);
  add_getter(c, 1, 101);
  add_getter(c, 1, 102);
  Fx fx;
  EXPECT_EQ(send(c, 7, fx), SendResult::kTaken);
  EXPECT_EQ(seen(fx), (std::vector<Seen>{{Kind::kItem, 1, 101, 0, 7}}));
  EXPECT_EQ(c.qsize(), 0u);
  EXPECT_EQ(c.getters_len(), 1u);
  EXPECT_EQ(c.pending_len(), 1u);  // until the getter settles
  EXPECT_FALSE(fx.notifies());  // nobody is blocked

  // A getter waits and the channel is bounded; with putters queued behind a reservation the hand-off
  // grants as many as there is room for.
  Core d(3);
  EXPECT_TRUE(send_ok(d, 1));
  EXPECT_TRUE(send_ok(d, 2));
  EXPECT_TRUE(send_ok(d, 3));
  add_putter(d, 2, 201);
  add_putter(d, 2, 202);
  add_putter(d, 2, 203);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(recv(d), i);  // three grants: reserved 3
  EXPECT_EQ(d.reserved(), 3u);
  add_getter(d, 1, 101);
  add_putter(d, 2, 204);
  add_putter(d, 2, 205);
  Fx claim;
  EXPECT_FALSE(d.claim_put(50, claim).has_value());  // reserved 2, handed to the getter, room for one grant
  EXPECT_EQ(seen(claim), (std::vector<Seen>{{Kind::kItem, 1, 101, 0, 50}, {Kind::kGrant, 2, 204, 0, 0}}));
  EXPECT_EQ(d.reserved(), 3u);
  EXPECT_EQ(d.putters_len(), 1u);
}

TEST(ChannelCore, RecvGrantsExactlyOnePutterPerItem) {
  Core c(2);
  EXPECT_TRUE(send_ok(c, 1));
  EXPECT_TRUE(send_ok(c, 2));
  add_putter(c, 5, 51);
  add_putter(c, 5, 52);
  add_putter(c, 5, 53);
  Fx fx;
  Core::Received r = c.try_recv(fx);
  EXPECT_EQ(r.status, RecvResult::kItem);
  EXPECT_EQ(r.item, 1);
  EXPECT_EQ(seen(fx), (std::vector<Seen>{{Kind::kGrant, 5, 51, 0, 0}}));
  EXPECT_EQ(c.putters_len(), 2u);
  EXPECT_EQ(c.reserved(), 1u);
}

TEST(ChannelCore, ClaimPutConsumesTheGrantAndIgnoresCapacity) {
  Core c(1);
  Fx fx;
  EXPECT_FALSE(c.claim_put(1, fx).has_value());  // no grant: still placed, reserved stays 0
  EXPECT_FALSE(c.claim_put(2, fx).has_value());
  EXPECT_EQ(c.qsize(), 2u);
  EXPECT_EQ(c.reserved(), 0u);
  EXPECT_TRUE(c.full());
}

TEST(ChannelCore, CloseFailsGettersThenPuttersThenWakesWatchers) {
  Core c(1);
  add_getter(c, 1, 11);
  add_getter(c, 1, 12);
  Core d(1);
  EXPECT_TRUE(send_ok(d, 1));
  add_putter(d, 2, 21);
  add_putter(d, 2, 22);
  EXPECT_EQ(recv(d), 1);  // 21 granted, reserved 1
  Fx fx;
  EXPECT_TRUE(d.close(fx));
  EXPECT_EQ(seen(fx), (std::vector<Seen>{{Kind::kClosed, 2, 22, 0, 0}}));
  EXPECT_EQ(d.reserved(), 0u);
  Fx more;
  EXPECT_EQ(d.claim_put(5, more), 5);  // refused: the item comes back
  EXPECT_FALSE(d.close(more));
  EXPECT_FALSE(more.has_wakes());

  Fx all;
  add_watcher(c, 3, 31, 301);  // queue empty: allowed next to getters
  EXPECT_TRUE(c.close(all));
  EXPECT_EQ(seen(all), (std::vector<Seen>{{Kind::kClosed, 1, 11, 0, 0},
                                          {Kind::kClosed, 1, 12, 0, 0},
                                          {Kind::kSelect, 3, 31, 301, 0}}));
  EXPECT_EQ(c.getters_len() + c.putters_len() + c.notifiers_len(), 0u);
}

TEST(ChannelCore, AfterCloseQueuedItemsDrainThenEverythingRefuses) {
  Core c(0);
  EXPECT_TRUE(send_ok(c, 1));
  EXPECT_TRUE(send_ok(c, 2));
  Fx fx;
  c.close(fx);
  EXPECT_EQ(send(c, 3, fx), SendResult::kClosed);
  Core::Registered g = c.register_getter(W{1, 2, 0}, fx);
  EXPECT_EQ(g.status, RecvResult::kItem);
  EXPECT_EQ(g.item, 1);
  EXPECT_TRUE(g.back.has_value());  // nothing registered: the waiter comes back
  EXPECT_EQ(recv(c), 2);
  EXPECT_EQ(recv(c), -1);
  EXPECT_EQ(c.register_getter(W{1, 2, 0}, fx).status, RecvResult::kClosed);
  EXPECT_EQ(c.register_putter(W{1, 2, 0}).status, PutterResult::kClosed);
  EXPECT_TRUE(c.register_select_watcher(W{1, 2, 3}).has_value());
  Fx after;
  EXPECT_FALSE(unregister_getter(c, 2, after));
  EXPECT_FALSE(unregister_putter(c, 2, after));
  EXPECT_FALSE(after.has_wakes());
}

TEST(ChannelCore, UnregisterGetterRemovesOrPassesTheChanceOn) {
  Core c(0);
  add_getter(c, 1, 11);
  add_getter(c, 1, 12);
  add_getter(c, 1, 11);
  Fx fx;
  std::optional<W> removed = c.unregister_getter(is(11), fx);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->fut, 11);
  EXPECT_EQ(c.getters_len(), 2u);
  EXPECT_FALSE(fx.has_wakes());
  // The order of the others is kept: 12, then the second 11.
  Fx sent;
  send(c, 5, sent);
  EXPECT_EQ(seen(sent)[0].fut, 12);

  // Not found, an item queued and a watcher waiting: the watcher is told, the item stays.
  Core d(0);
  add_watcher(d, 3, 31, 301);
  add_watcher(d, 3, 32, 302);
  Fx w;
  send(d, 9, w);  // wakes 31
  Fx pass;
  EXPECT_FALSE(unregister_getter(d, 99, pass));
  EXPECT_EQ(seen(pass), (std::vector<Seen>{{Kind::kSelect, 3, 32, 302, 0}}));
  EXPECT_EQ(d.qsize(), 1u);
  Fx nothing;
  EXPECT_FALSE(unregister_getter(d, 99, nothing));
  EXPECT_FALSE(nothing.has_wakes());
}

TEST(ChannelCore, UnregisterPutterGivesAGrantedSlotBack) {
  Core c(1);
  EXPECT_TRUE(send_ok(c, 1));
  add_putter(c, 2, 21);
  add_putter(c, 2, 22);
  EXPECT_EQ(recv(c), 1);  // 21 granted
  Fx fx;
  EXPECT_FALSE(unregister_putter(c, 21, fx));  // 21 holds the slot: passed on to 22
  EXPECT_EQ(seen(fx), (std::vector<Seen>{{Kind::kGrant, 2, 22, 0, 0}}));
  EXPECT_EQ(c.reserved(), 1u);
  EXPECT_TRUE(settle(c, 22, Settle::kTaken));
  Fx again;
  EXPECT_FALSE(unregister_putter(c, 77, again));  // a settled slot is nobody's: anyone's call lowers reserved
  EXPECT_EQ(c.reserved(), 0u);
  EXPECT_FALSE(again.has_wakes());
  Fx zero;
  EXPECT_FALSE(unregister_putter(c, 77, zero));
  EXPECT_EQ(c.reserved(), 0u);
  EXPECT_EQ(c.register_putter(W{2, 23, 0}).status, PutterResult::kRoom);  // a free slot and nobody waiting
}

TEST(ChannelCore, SelectWatchersWakeOnePerItemOldestFirst) {
  Core c(1);
  EXPECT_TRUE(send_ok(c, 1));
  EXPECT_TRUE(c.register_select_watcher(W{1, 2, 3}).has_value());  // holds an item: refused, given back
  EXPECT_EQ(recv(c), 1);
  add_watcher(c, 1, 10, 100);
  add_watcher(c, 1, 20, 200);
  add_watcher(c, 1, 10, 101);  // the same future twice: two records
  Fx a;
  EXPECT_EQ(send(c, 5, a), SendResult::kTaken);
  EXPECT_EQ(seen(a), (std::vector<Seen>{{Kind::kSelect, 1, 10, 100, 0}}));
  Fx b;
  EXPECT_EQ(send(c, 6, b), SendResult::kTaken);  // beyond maxsize 1: queued anyway
  EXPECT_EQ(seen(b), (std::vector<Seen>{{Kind::kSelect, 1, 20, 200, 0}}));
  EXPECT_EQ(c.qsize(), 2u);
  std::optional<W> removed = c.unregister_select_watcher(is(10));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->channel_token, 101);
  EXPECT_FALSE(c.unregister_select_watcher(is(10)).has_value());
}

TEST(ChannelCore, ForwardSelectWakeupPassesOnWhileItemsRemain) {
  Core c(0);
  Fx none;
  c.forward_select_wakeup(none);
  EXPECT_FALSE(none.has_wakes());
  add_watcher(c, 1, 10, 100);
  add_watcher(c, 1, 20, 200);
  add_watcher(c, 1, 30, 300);
  Fx a;
  send(c, 5, a);
  std::vector<int> woken;
  for (int i = 0; i < 3; ++i) {
    Fx f;
    c.forward_select_wakeup(f);
    for (auto& s : seen(f)) woken.push_back(s.fut);
  }
  EXPECT_EQ(woken, (std::vector<int>{20, 30}));
  EXPECT_EQ(c.qsize(), 1u);

  Core g(0);  // a getter waiting: nothing is forwarded
  add_watcher(g, 1, 10, 100);
  add_getter(g, 1, 11);
  Fx h;
  send(g, 5, h);
  EXPECT_EQ(seen(h)[0].kind, Kind::kItem);
  Fx f;
  g.forward_select_wakeup(f);
  EXPECT_FALSE(f.has_wakes());
  EXPECT_EQ(g.notifiers_len(), 1u);
}

TEST(ChannelCore, PutBackRestoresAnItemAtTheFront) {
  Core c(2);
  send_ok(c, 1);
  send_ok(c, 2);
  Fx fx;
  Core::Received r = c.try_recv(fx);
  ASSERT_EQ(r.status, RecvResult::kItem);
  c.put_back(std::move(*r.item), fx);
  EXPECT_EQ(recv(c), 1);
  EXPECT_EQ(recv(c), 2);

  // Taken while empty behind it: a watcher that came meanwhile is told; a getter gets it outright.
  send_ok(c, 3);
  r = c.try_recv(fx);
  ASSERT_EQ(r.status, RecvResult::kItem);
  add_watcher(c, 1, 10, 100);
  Fx w;
  c.put_back(std::move(*r.item), w);
  EXPECT_EQ(seen(w), (std::vector<Seen>{{Kind::kSelect, 1, 10, 100, 0}}));
  r = c.try_recv(fx);
  ASSERT_EQ(r.status, RecvResult::kItem);
  add_getter(c, 1, 11);
  Fx g;
  c.put_back(std::move(*r.item), g);
  EXPECT_EQ(seen(g), (std::vector<Seen>{{Kind::kItem, 1, 11, 0, 3}}));
  EXPECT_EQ(c.qsize(), 0u);
}

// ---- pending hand-offs and grants ----

TEST(ChannelCore, AHandOffIsSettledOnceTakenOrGivenBack) {
  Core c(0);
  add_getter(c, 1, 11);
  Fx fx;
  send(c, 7, fx);
  EXPECT_TRUE(settle(c, 11, Settle::kTaken));
  EXPECT_FALSE(settle(c, 11, Settle::kTaken));  // a second delivery of the same wake finds nothing
  EXPECT_FALSE(settle(c, 11, Settle::kGiveBack));
  EXPECT_EQ(c.pending_len(), 0u);
  EXPECT_EQ(recv(c), 0);  // the item was not duplicated

  // Given back with another getter waiting: it goes to that getter, still pending.
  add_getter(c, 1, 12);
  add_getter(c, 1, 13);
  Fx h;
  send(c, 8, h);
  Fx back;
  EXPECT_TRUE(settle(c, 12, Settle::kGiveBack, back));
  EXPECT_EQ(seen(back), (std::vector<Seen>{{Kind::kItem, 1, 13, 0, 8}}));
  EXPECT_FALSE(settle(c, 12, Settle::kTaken));  // 12 gave it up: a late wake must not take it
  EXPECT_TRUE(settle(c, 13, Settle::kTaken));
  EXPECT_TRUE(invariants_hold(c));
}

// Receivers cancelled in either order return their items to their places: before everything sent later,
// oldest first, as if they had never left the queue.
TEST(ChannelCore, GivenBackItemsReturnToTheirPlaces) {
  for (bool reverse : {false, true}) {
    Core c(0);
    for (int g = 11; g <= 13; ++g) add_getter(c, 1, g);
    for (int item = 1; item <= 3; ++item) ASSERT_TRUE(send_ok(c, item));  // handed to 11, 12, 13
    ASSERT_TRUE(send_ok(c, 4));                                           // queued
    EXPECT_TRUE(settle(c, reverse ? 13 : 12, Settle::kGiveBack));
    EXPECT_TRUE(settle(c, 11, Settle::kTaken));
    EXPECT_TRUE(settle(c, reverse ? 12 : 13, Settle::kGiveBack));
    EXPECT_TRUE(invariants_hold(c));
    EXPECT_EQ(c.pending_len(), 0u);
    std::vector<int> order;
    for (int v; (v = recv(c)) > 0;) order.push_back(v);
    EXPECT_EQ(order, (std::vector<int>{2, 3, 4})) << (reverse ? "reverse" : "forward");
  }
}

TEST(ChannelCore, AGrantGivenBackPassesToTheNextPutterOrFreesTheSlot) {
  Core c(1);
  send_ok(c, 1);
  add_putter(c, 2, 21);
  add_putter(c, 2, 22);
  EXPECT_EQ(recv(c), 1);  // 21 granted
  Fx fx;
  EXPECT_TRUE(settle(c, 21, Settle::kGiveBack, fx));
  EXPECT_EQ(seen(fx), (std::vector<Seen>{{Kind::kGrant, 2, 22, 0, 0}}));
  EXPECT_EQ(c.reserved(), 1u);
  EXPECT_FALSE(settle(c, 21, Settle::kTaken));  // a late wake finds nothing: 21 retries its send
  Fx free;
  EXPECT_TRUE(settle(c, 22, Settle::kGiveBack, free));
  EXPECT_FALSE(free.has_wakes());
  EXPECT_EQ(c.reserved(), 0u);
  EXPECT_TRUE(send_ok(c, 2));  // the slot is free again
  // A putter still queued is withdrawn by its give-back.
  add_putter(c, 2, 23);
  EXPECT_TRUE(settle(c, 23, Settle::kGiveBack));
  EXPECT_EQ(c.putters_len(), 0u);
}

// Closed and drained is final: while an item is on its way to a getter that may give it back, other getters
// wait for it instead of being failed, and receivers are not told "closed".
TEST(ChannelCore, CloseIsNotDrainedWhileAnItemIsOnItsWay) {
  for (Settle outcome : {Settle::kGiveBack, Settle::kTaken}) {
    Core c(0);
    add_getter(c, 1, 11);
    add_getter(c, 1, 12);
    Fx h;
    send(c, 7, h);  // on its way to 11
    Fx closing;
    EXPECT_TRUE(c.close(closing));
    EXPECT_TRUE(seen(closing).empty());  // 12 keeps waiting
    EXPECT_EQ(recv(c), 0);               // not drained yet
    Fx late;
    EXPECT_EQ(c.register_getter(W{1, 13, 0}, late).status, RecvResult::kEmpty);
    EXPECT_TRUE(invariants_hold(c));
    Fx fx;
    EXPECT_TRUE(settle(c, 11, outcome, fx));
    if (outcome == Settle::kGiveBack) {  // to the next getter
      EXPECT_EQ(seen(fx), (std::vector<Seen>{{Kind::kItem, 1, 12, 0, 7}}));
      Fx last;
      EXPECT_TRUE(settle(c, 12, Settle::kTaken, last));
      EXPECT_EQ(seen(last), (std::vector<Seen>{{Kind::kClosed, 1, 13, 0, 0}}));
    } else {  // drained now: the waiting getters are failed
      EXPECT_EQ(seen(fx), (std::vector<Seen>{{Kind::kClosed, 1, 12, 0, 0}, {Kind::kClosed, 1, 13, 0, 0}}));
    }
    EXPECT_EQ(recv(c), -1);
    EXPECT_TRUE(invariants_hold(c));
  }
}

TEST(ChannelCore, HotPathAllocatesNothingAndNotifiesNobody) {
  Core c(4);
  // Warm the queue's buffer; after that a send/receive pair moves no memory.
  EXPECT_TRUE(send_ok(c, 1));
  EXPECT_EQ(recv(c), 1);
  long before = allocations.load();
  for (int i = 0; i < 1000; ++i) {
    Fx fx;
    ASSERT_EQ(c.try_send(i + 1, fx).status, SendResult::kTaken);
    ASSERT_FALSE(fx.notifies());
    ASSERT_EQ(c.try_recv(fx).status, RecvResult::kItem);
    ASSERT_FALSE(fx.notifies());
    ASSERT_FALSE(fx.has_wakes());
  }
  EXPECT_EQ(allocations.load(), before);
  // A hand-off and its settling collect inline and reuse the records' buffer once it is warm.
  long warm = allocations.load();
  add_getter(c, 1, 2);  // the getters' buffer: allocates
#if !defined(QM_SANITIZED)
  EXPECT_GT(allocations.load(), warm);  // the count sees allocations
#endif
  (void)warm;
  {
    Fx fx;
    ASSERT_EQ(c.try_send(3, fx).status, SendResult::kTaken);
    ASSERT_TRUE(settle(c, 2, Settle::kTaken));
  }
  before = allocations.load();
  for (int i = 0; i < 1000; ++i) {
    add_getter(c, 1, 2);
    Fx fx;
    ASSERT_EQ(c.try_send(int(i), fx).status, SendResult::kTaken);
    ASSERT_EQ(fx.wakes.size(), 1u);
    ASSERT_TRUE(settle(c, 2, Settle::kTaken));
  }
  EXPECT_EQ(allocations.load(), before);
  EXPECT_EQ(c.blocked(), 0u);
}

// An operation whose allocation fails changes nothing and keeps nothing: the caller still owns what it
// passed in, and close, which allocates nothing, always closes.
TEST(ChannelCore, AFailedAllocationChangesNothing) {
#if defined(QM_SANITIZED)
  GTEST_SKIP() << "the sanitizer's operator new cannot be made to fail";
#else
  Core c(0);
  {
    FailingAllocations failing;
    Fx fx;
    EXPECT_THROW(c.register_getter(W{1, 11, 0}, fx), std::bad_alloc);  // the getters' first buffer
    EXPECT_THROW(c.try_send(5, fx), std::bad_alloc);                   // the queue's first buffer
  }
  EXPECT_EQ(c.getters_len(), 0u);
  EXPECT_EQ(c.qsize(), 0u);
  add_getter(c, 1, 11);
  {
    FailingAllocations failing;
    Fx fx;
    EXPECT_THROW(c.try_send(5, fx), std::bad_alloc);  // the pending records' first buffer
    EXPECT_FALSE(fx.has_wakes());
  }
  EXPECT_EQ(c.getters_len(), 1u);
  EXPECT_EQ(c.pending_len(), 0u);
  Fx fx;
  bool closed;
  {
    FailingAllocations failing;
    closed = c.close(fx);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(seen(fx), (std::vector<Seen>{{Kind::kClosed, 1, 11, 0, 0}}));
  EXPECT_TRUE(c.is_closed());
  EXPECT_TRUE(invariants_hold(c));
#endif
}

// ---- ownership: nothing a handle holds is released under the mutex ----

struct Tracker {
  std::atomic<int> live{0};
  std::atomic<int> dropped_under_lock{0};
  std::function<bool()> lock_is_free;  // set by single-threaded tests
};

class Tracked {
 public:
  Tracked() noexcept = default;
  Tracked(Tracker& t, int id) noexcept : t_(&t), id_(id) { t.live.fetch_add(1); }
  Tracked(Tracked&& o) noexcept : t_(std::exchange(o.t_, nullptr)), id_(std::exchange(o.id_, 0)) {}
  Tracked& operator=(Tracked&& o) noexcept {
    Tracked old(std::move(*this));
    t_ = std::exchange(o.t_, nullptr);
    id_ = std::exchange(o.id_, 0);
    return *this;
  }
  ~Tracked() {
    if (t_ == nullptr) return;
    if (t_->lock_is_free && !t_->lock_is_free()) t_->dropped_under_lock.fetch_add(1);
    t_->live.fetch_sub(1);
  }
  int id() const noexcept { return id_; }
  Tracked share() const noexcept { return t_ != nullptr ? Tracked(*t_, id_) : Tracked(); }

 private:
  Tracker* t_ = nullptr;
  int id_ = 0;
};

struct ShareTracked {
  Tracked operator()(const Tracked& h) const noexcept { return h.share(); }
};

using TCore = ChannelCore<Tracked, Tracked, ShareTracked>;
using TW = TCore::Waiter;

TEST(ChannelCore, EveryOperationReleasesHandlesOnlyAfterTheMutex) {
  Tracker t;
  {
    auto core = std::make_unique<TCore>(1);
    TCore& c = *core;
    t.lock_is_free = [&] { return ChannelCoreTestPeer::lock_is_free(c); };
    auto mk = [&](int id) { return Tracked(t, id); };
    auto waiter = [&](int fut, int token = 0) { return TW{mk(1), mk(fut), token != 0 ? mk(token) : Tracked()}; };
    auto by = [](int id) { return [id](const Tracked& h) { return h.id() == id; }; };
    int next = 1000;
    auto op_round = [&] {
      {  // send then refused send (given back, dropped after)
        TCore::Effects fx;
        c.try_send(mk(++next), fx);
        c.try_send(mk(++next), fx);
      }
      {  // putter, receive granting it, settle, claim
        TCore::Effects fx;
        c.register_putter(waiter(2));
        c.try_recv(fx);
        c.settle(by(2), Settle::kTaken, fx);
        c.claim_put(mk(++next), fx);
      }
      {  // getter registered on an empty channel, removed; the removed record drops after
        TCore::Effects fx;
        c.try_recv(fx);
        c.register_getter(waiter(3), fx);
        c.unregister_getter(by(3), fx);
        c.unregister_getter(by(3), fx);
      }
      {  // a hand-off given back to the queue, then taken by a second getter's settle
        TCore::Effects fx;
        c.register_getter(waiter(10), fx);
        c.try_send(mk(++next), fx);
        c.settle(by(10), Settle::kGiveBack, fx);
        c.try_recv(fx);
        c.register_getter(waiter(11), fx);
        c.register_getter(waiter(12), fx);
        c.try_send(mk(++next), fx);
        c.settle(by(11), Settle::kGiveBack, fx);  // on to 12
        c.settle(by(12), Settle::kTaken, fx);
      }
      {  // a getter that receives by hand-off; a refused watcher; a watcher told; forward; unregister
        TCore::Effects fx;
        c.register_getter(waiter(4), fx);
        c.try_send(mk(++next), fx);
        c.settle(by(4), Settle::kTaken, fx);
        c.register_select_watcher(waiter(5, 6));
        c.try_send(mk(++next), fx);
        c.register_select_watcher(waiter(7, 8));  // refused: an item is queued
        c.forward_select_wakeup(fx);
        c.unregister_select_watcher(by(7));
        c.try_recv(fx);
        c.try_send(mk(++next), fx);
        c.register_putter(waiter(9));
        TCore::Settled s;
        c.unregister_putter(by(9), s, fx);
        c.unregister_putter(by(9), s, fx);
        c.try_recv(fx);
      }
    };
    for (int i = 0; i < 3; ++i) op_round();
    {
      TCore::Effects fx;
      c.try_send(mk(++next), fx);  // fills the channel
      c.register_putter(waiter(2));
      c.try_recv(fx);  // grant
      TCore::Effects g;
      c.register_getter(waiter(3), g);
      TCore::Effects cfx;
      EXPECT_TRUE(c.close(cfx));
      EXPECT_EQ(cfx.failed_getters.size(), 1u);
    }
#if !defined(QM_SANITIZED)
    {  // a registration whose buffer cannot grow: the waiter stays the caller's, released after the mutex
      TCore fresh(0);
      t.lock_is_free = [&] { return ChannelCoreTestPeer::lock_is_free(fresh); };
      TCore::Effects fx;
      bool threw = false;
      try {
        FailingAllocations failing;
        fresh.register_getter(waiter(20), fx);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      EXPECT_TRUE(threw);
      t.lock_is_free = [&] { return ChannelCoreTestPeer::lock_is_free(c); };
    }
#endif
    TCore::Effects fx;
    c.try_send(mk(++next), fx);  // closed: refused, given back
    t.lock_is_free = nullptr;
    // Items still queued and records in the core go with it.
  }
  EXPECT_EQ(t.dropped_under_lock.load(), 0);
  EXPECT_EQ(t.live.load(), 0);
}

TEST(ChannelCore, DestroyingTheCoreReleasesItemsAndRecords) {
  Tracker t;
  {
    TCore c(0);
    for (int i = 0; i < 40; ++i) {
      TCore::Effects fx;
      c.try_send(Tracked(t, i + 1), fx);
    }
    TCore d(1);
    TCore::Effects fx;
    d.try_send(Tracked(t, 1), fx);
    d.register_putter(TW{Tracked(t, 2), Tracked(t, 3), Tracked()});
    TCore e(0);
    e.register_select_watcher(TW{Tracked(t, 4), Tracked(t, 5), Tracked(t, 6)});
    TCore h(0);
    h.register_getter(TW{Tracked(t, 7), Tracked(t, 8), Tracked()}, fx);
    {
      TCore::Effects handed;
      h.try_send(Tracked(t, 9), handed);  // pending: the record keeps the item and the future
    }
    EXPECT_EQ(t.live.load(), 40 + 1 + 2 + 3 + 2);
  }
  EXPECT_EQ(t.live.load(), 0);
}

// ---- blocking calls ----

template <class C>
auto firer(C& core) {
  return [&core](typename C::Effects& fx) { core.notify_blocked(fx); };
}
auto direct = [](auto&& fn) { fn(); };

// The quiet paths take only what the full ones would take without collecting anything: wherever a getter, a
// watcher, a putter or a blocked thread is to be woken, they change nothing and leave it to the full path.
TEST(ChannelCore, QuietPathsStepAsideWheneverSomeoneIsToBeWoken) {
  {  // nobody waits: the quiet paths do the whole work
    Core c(2);
    int item = 1;
    ASSERT_TRUE(c.try_send_quiet(item));
    item = 2;
    ASSERT_TRUE(c.try_send_quiet(item));
    item = 3;
    EXPECT_FALSE(c.try_send_quiet(item));  // full: try_send refuses it
    EXPECT_EQ(item, 3);
    auto r = c.try_recv_quiet();
    ASSERT_TRUE(r && r->status == RecvResult::kItem);
    EXPECT_EQ(*r->item, 1);
    EXPECT_EQ(recv(c), 2);
    r = c.try_recv_quiet();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, RecvResult::kEmpty);
    Fx fx;
    c.close(fx);
    EXPECT_FALSE(c.try_send_quiet(item));
    r = c.try_recv_quiet();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, RecvResult::kClosed);
  }
  {  // a getter waits: the item is handed to it by the full path
    Core c(0);
    add_getter(c, 1, 2);
    int item = 7;
    EXPECT_FALSE(c.try_send_quiet(item));
    EXPECT_EQ(c.qsize(), 0u);
    EXPECT_EQ(c.getters_len(), 1u);
  }
  {  // a select watcher waits: the full path wakes it
    Core c(0);
    add_watcher(c, 1, 2, 3);
    int item = 7;
    EXPECT_FALSE(c.try_send_quiet(item));
    EXPECT_EQ(c.qsize(), 0u);
  }
  {  // a putter waits for the slot an item frees: the full path grants it
    Core c(1);
    EXPECT_TRUE(send_ok(c, 1));
    add_putter(c, 1, 2);
    EXPECT_FALSE(c.try_recv_quiet().has_value());
    EXPECT_EQ(c.qsize(), 1u);
    EXPECT_EQ(c.putters_len(), 1u);
  }
  for (bool receiver : {true, false}) {  // a blocked thread: the full path wakes it
    Core c(1);
    if (!receiver) {
      EXPECT_TRUE(send_ok(c, 1));
    }
    std::thread t([&] {
      std::optional<int> v = receiver ? std::nullopt : std::optional<int>(2);
      if (receiver) {
        EXPECT_EQ(c.recv_blocking(v, nullptr, firer(c), direct), BlockingResult::kDone);
      } else {
        EXPECT_EQ(c.send_blocking(v, nullptr, firer(c), direct), BlockingResult::kDone);
      }
    });
    while (c.blocked() == 0) std::this_thread::yield();
    Fx fx;
    if (receiver) {
      int item = 5;
      EXPECT_FALSE(c.try_send_quiet(item));
      EXPECT_EQ(c.try_send(std::move(item), fx).status, SendResult::kTaken);
    } else {
      EXPECT_FALSE(c.try_recv_quiet().has_value());
      EXPECT_EQ(c.try_recv(fx).status, RecvResult::kItem);
    }
    EXPECT_TRUE(fx.notifies());
    c.notify_blocked(fx);
    t.join();
  }
}

TEST(ChannelBlocking, ZeroNegativeAndNaNTimeoutsTryOnce) {
  Core c(1);
  for (double d : {0.0, -5.0, std::nan("")}) {
    Deadline dl = Deadline::after(d);
    std::optional<int> out;
    EXPECT_EQ(c.recv_blocking(out, &dl, firer(c), direct), BlockingResult::kTimedOut);
  }
  EXPECT_TRUE(send_ok(c, 4));
  Deadline dl = Deadline::after(0.0);
  std::optional<int> out;
  EXPECT_EQ(c.recv_blocking(out, &dl, firer(c), direct), BlockingResult::kDone);
  EXPECT_EQ(out, 4);
  EXPECT_TRUE(send_ok(c, 5));
  std::optional<int> item = 6;
  EXPECT_EQ(c.send_blocking(item, &dl, firer(c), direct), BlockingResult::kTimedOut);
  EXPECT_EQ(item, 6);  // not taken: given back
}

TEST(ChannelBlocking, AGrantedSlotKeepsABlockingSenderOut) {
  Core c(1);
  EXPECT_TRUE(send_ok(c, 1));
  add_putter(c, 1, 2);
  EXPECT_EQ(recv(c), 1);
  EXPECT_TRUE(c.empty());
  Deadline dl = Deadline::after(0.0);
  std::optional<int> item = 3;
  EXPECT_EQ(c.send_blocking(item, &dl, firer(c), direct), BlockingResult::kTimedOut);
}

TEST(ChannelBlocking, SleepersWakeForItemsRoomAndClose) {
  Core c(1);
  std::atomic<int> got{0};
  std::thread r([&] {
    std::optional<int> out;
    if (c.recv_blocking(out, nullptr, firer(c), direct) == BlockingResult::kDone) got = *out;
  });
  while (c.blocked() == 0) std::this_thread::yield();
  {
    Fx fx;
    EXPECT_EQ(c.try_send(42, fx).status, SendResult::kTaken);
    EXPECT_TRUE(fx.notifies());
    c.notify_blocked(fx);
  }
  r.join();
  EXPECT_EQ(got.load(), 42);

  EXPECT_TRUE(send_ok(c, 1));  // full
  std::thread s([&] {
    std::optional<int> item = 2;
    EXPECT_EQ(c.send_blocking(item, nullptr, firer(c), direct), BlockingResult::kDone);
  });
  while (c.blocked() == 0) std::this_thread::yield();
  {
    Fx fx;
    EXPECT_EQ(c.try_recv(fx).status, RecvResult::kItem);
    EXPECT_TRUE(fx.notifies());
    c.notify_blocked(fx);
  }
  s.join();
  EXPECT_EQ(recv(c), 2);

  std::vector<std::thread> waiters;
  std::atomic<int> closed{0};
  EXPECT_TRUE(send_ok(c, 1));
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      std::optional<int> item = 9;
      if (c.send_blocking(item, nullptr, firer(c), direct) == BlockingResult::kClosed) ++closed;
    });
  }
  while (c.blocked() < 3) std::this_thread::yield();
  Fx fx;
  EXPECT_TRUE(c.close(fx));
  c.notify_blocked(fx);
  for (auto& w : waiters) w.join();
  EXPECT_EQ(closed.load(), 3);
  std::optional<int> out;
  EXPECT_EQ(c.recv_blocking(out, nullptr, firer(c), direct), BlockingResult::kDone);
  EXPECT_EQ(c.recv_blocking(out, nullptr, firer(c), direct), BlockingResult::kClosed);
}

// A blocked receiver of a closed channel waits while an item is on its way to a getter that may give it
// back, and then takes it; once the hand-off is taken instead, it is told "closed".
TEST(ChannelBlocking, ABlockedReceiverWaitsForAnItemOnItsWay) {
  for (Settle outcome : {Settle::kGiveBack, Settle::kTaken}) {
    Core c(0);
    add_getter(c, 1, 11);
    ASSERT_TRUE(send_ok(c, 7));
    Fx closing;
    c.close(closing);
    std::optional<int> out;
    BlockingResult result = BlockingResult::kTimedOut;
    std::thread r([&] { result = c.recv_blocking(out, nullptr, firer(c), direct); });
    while (c.blocked() == 0) std::this_thread::yield();
    Fx fx;
    EXPECT_TRUE(settle(c, 11, outcome, fx));
    EXPECT_TRUE(fx.notifies());
    c.notify_blocked(fx);
    r.join();
    if (outcome == Settle::kGiveBack) {
      EXPECT_EQ(result, BlockingResult::kDone);
      EXPECT_EQ(out, 7);
    } else {
      EXPECT_EQ(result, BlockingResult::kClosed);
    }
  }
}

// A change wakes only as many blocked threads as it lets on: one receiver per queued item, senders up to the
// free slots once no putter waits ahead of them, everyone on close.
TEST(ChannelBlocking, AChangeWakesOnlyThoseItLetsOn) {
  Core c(0);
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      std::optional<int> out;
      if (c.recv_blocking(out, nullptr, firer(c), direct) != BlockingResult::kTimedOut) ++done;
    });
  }
  while (c.blocked() < 4) std::this_thread::yield();
  Fx one;
  c.try_send(1, one);
  EXPECT_EQ(one.wake_receivers, 1u);
  EXPECT_EQ(one.wake_senders, 0u);
  c.notify_blocked(one);
  while (done.load() < 1) std::this_thread::yield();
  for (int i = 2; i <= 4; ++i) {
    Fx fx;
    ASSERT_EQ(c.try_send(int(i), fx).status, SendResult::kTaken);
    c.notify_blocked(fx);
  }
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(done.load(), 4);
  // Full, then senders block; one receive frees one slot: one sender.
  Core d(1);
  ASSERT_TRUE(send_ok(d, 10));
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      std::optional<int> item = 99;
      d.send_blocking(item, nullptr, firer(d), direct);
    });
  }
  while (d.blocked() < 3) std::this_thread::yield();
  Fx room;
  ASSERT_EQ(d.try_recv(room).status, RecvResult::kItem);
  EXPECT_EQ(room.wake_senders, 1u);
  EXPECT_EQ(room.wake_receivers, 0u);
  d.notify_blocked(room);
  Fx closing;
  d.close(closing);
  EXPECT_GE(closing.wake_senders, 3u);  // everyone
  d.notify_blocked(closing);
  for (auto& t : threads) t.join();
}

// A blocked thread counts once however often it is woken for nothing: the wake rule sees one thread.
TEST(ChannelBlocking, AThreadWokenForNothingCountsOnce) {
  Core c(0);
  std::thread r([&] {
    std::optional<int> out;
    EXPECT_EQ(c.recv_blocking(out, nullptr, firer(c), direct), BlockingResult::kDone);
  });
  while (c.blocked() == 0) std::this_thread::yield();
  for (int i = 0; i < 50; ++i) {
    Fx nothing;  // as a change that let nobody on would ask, if the rule were wrong
    nothing.wake_receivers = 1;
    c.notify_blocked(nothing);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_EQ(c.blocked(), 1u);
  }
  Fx two;
  send(c, 1, two);
  send(c, 2, two);
  EXPECT_EQ(two.wake_receivers, 1u);  // two items, one thread
  c.notify_blocked(two);
  r.join();
  EXPECT_EQ(c.blocked(), 0u);
}

// However a blocking call ends after it waited (an item or room, the deadline, close), it leaves the count,
// so that later changes ask to wake nobody.
enum class Ending { kReceived, kSent, kRecvTimedOut, kSendTimedOut, kRecvClosed, kSendClosed };

class BlockingEnd : public testing::TestWithParam<Ending> {};

TEST_P(BlockingEnd, LeavesNobodyCounted) {
  const Ending how = GetParam();
  const bool sender = how == Ending::kSent || how == Ending::kSendTimedOut || how == Ending::kSendClosed;
  const bool timed = how == Ending::kRecvTimedOut || how == Ending::kSendTimedOut;
  Core c(1);
  if (sender) {
    ASSERT_TRUE(send_ok(c, 1));  // full
  }
  BlockingResult result = BlockingResult::kDone;
  std::thread t([&] {
    Deadline dl = Deadline::after(0.05);
    const Deadline* d = timed ? &dl : nullptr;
    if (sender) {
      std::optional<int> item = 2;
      result = c.send_blocking(item, d, firer(c), direct);
    } else {
      std::optional<int> out;
      result = c.recv_blocking(out, d, firer(c), direct);
    }
  });
  while (c.blocked() == 0) std::this_thread::yield();
  Fx fx;
  switch (how) {
    case Ending::kReceived:
      send(c, 7, fx);
      break;
    case Ending::kSent:
      c.try_recv(fx);
      break;
    case Ending::kRecvClosed:
    case Ending::kSendClosed:
      c.close(fx);
      break;
    case Ending::kRecvTimedOut:
    case Ending::kSendTimedOut:
      break;
  }
  c.notify_blocked(fx);
  t.join();
  const bool closed = how == Ending::kRecvClosed || how == Ending::kSendClosed;
  const BlockingResult expected =
      timed ? BlockingResult::kTimedOut : closed ? BlockingResult::kClosed : BlockingResult::kDone;
  EXPECT_EQ(result, expected);
  EXPECT_EQ(c.blocked(), 0u);
  if (!closed) {
    Fx after;  // a change that would let a counted thread on
    if (sender || how == Ending::kRecvTimedOut) {
      c.try_recv(after);
      send(c, 3, after);
    } else {
      send(c, 3, after);
    }
    EXPECT_FALSE(after.notifies());
  }
}

std::string ending_name(const testing::TestParamInfo<Ending>& info) {
  constexpr const char* kNames[] = {"Received", "Sent", "RecvTimedOut", "SendTimedOut", "RecvClosed", "SendClosed"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Endings, BlockingEnd,
                         testing::Values(Ending::kReceived, Ending::kSent, Ending::kRecvTimedOut,
                                         Ending::kSendTimedOut, Ending::kRecvClosed, Ending::kSendClosed),
                         ending_name);

// The final check after a wait that ended at the deadline, staged by changes that tell no blocked thread: an
// item that came meanwhile is taken; a sender whose channel was closed meanwhile still gets the time-out
// while the channel has no room (the check does not look at the closed flag).
TEST(ChannelBlocking, TheFinalCheckAfterTheDeadline) {
  for (bool closed_meanwhile : {false, true}) {
    Core c(1);
    if (closed_meanwhile) {
      ASSERT_TRUE(send_ok(c, 1));
    }
    BlockingResult result = BlockingResult::kDone;
    std::optional<int> got;
    std::thread t([&] {
      Deadline dl = Deadline::after(0.05);
      std::optional<int> item = 2;
      result = closed_meanwhile ? c.send_blocking(item, &dl, firer(c), direct)
                                : c.recv_blocking(got, &dl, firer(c), direct);
    });
    while (c.blocked() == 0) std::this_thread::yield();
    Fx untold;  // never handed to notify_blocked
    if (closed_meanwhile) {
      c.close(untold);
    } else {
      send(c, 9, untold);
    }
    t.join();
    if (closed_meanwhile) {
      EXPECT_EQ(result, BlockingResult::kTimedOut);
    } else {
      EXPECT_EQ(result, BlockingResult::kDone);
      EXPECT_EQ(got, 9);
    }
    EXPECT_EQ(c.blocked(), 0u);
  }
}

TEST(ChannelBlocking, TimedWaitEndsNearItsDeadline) {
  Core c(0);
  auto start = std::chrono::steady_clock::now();
  Deadline dl = Deadline::after(0.05);
  std::optional<int> out;
  EXPECT_EQ(c.recv_blocking(out, &dl, firer(c), direct), BlockingResult::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(49));
  EXPECT_EQ(c.blocked(), 0u);
}

// ---- under an interpreter lock ----
//
// The build with the interpreter lock instantiates the core with SerialLocks: no lock of its own, every call
// made holding the one big lock, blocked threads letting it go only while they wait. A std::mutex stands in.

std::mutex big_lock;
thread_local bool holds_big_lock = false;
void check_big_lock() noexcept {
  if (!holds_big_lock) std::abort();
}
struct BigLock {
  BigLock() {
    big_lock.lock();
    holds_big_lock = true;
  }
  ~BigLock() {
    holds_big_lock = false;
    big_lock.unlock();
  }
  BigLock(const BigLock&) = delete;
  BigLock& operator=(const BigLock&) = delete;
};
auto let_big_lock_go = [](auto&& fn) {
  holds_big_lock = false;
  big_lock.unlock();
  fn();
  big_lock.lock();
  holds_big_lock = true;
};
using SerialCore = ChannelCore<int, int, CopyShare, SerialLocks<&check_big_lock>>;

std::uint64_t blocked_of(SerialCore& c) {
  BigLock held;
  return c.blocked();
}

// Sends `items`, each taken at once, under the big lock.
void fill_held(SerialCore& c, std::initializer_list<int> items) {
  BigLock held;
  for (int item : items) {
    SerialCore::Effects fx;
    ASSERT_EQ(c.try_send(int(item), fx).status, SendResult::kTaken);
  }
}

// Only one woken thread could run at a time: a change wakes one, the next change wakes none until a woken
// thread has tried, and the one that gets on wakes the next. Every sender gets through all the same.
TEST(ChannelSerial, OneWakeAtATimeAndTheTurnPassesOn) {
  SerialCore c(2);
  fill_held(c, {1, 2});
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&c, i] {
      BigLock held;
      std::optional<int> item = 10 + i;
      EXPECT_EQ(c.send_blocking(item, nullptr, firer(c), let_big_lock_go), BlockingResult::kDone);
    });
  }
  while (blocked_of(c) < 3) std::this_thread::yield();
  std::vector<int> got;
  {
    BigLock held;
    for (std::uint32_t expected : {1u, 0u}) {  // room for two, one wake on its way
      SerialCore::Effects fx;
      SerialCore::Received r = c.try_recv(fx);
      ASSERT_EQ(r.status, RecvResult::kItem);
      got.push_back(*r.item);
      EXPECT_EQ(fx.wake_senders, expected);
      c.notify_blocked(fx);
    }
  }
  while (blocked_of(c) > 1) std::this_thread::yield();  // two got on, the first woke the second
  {
    BigLock held;
    SerialCore::Effects fx;
    SerialCore::Received r = c.try_recv(fx);
    ASSERT_EQ(r.status, RecvResult::kItem);
    got.push_back(*r.item);
    EXPECT_EQ(fx.wake_senders, 1u);
    c.notify_blocked(fx);
  }
  for (auto& t : senders) t.join();
  BigLock held;
  for (;;) {
    SerialCore::Effects fx;
    SerialCore::Received r = c.try_recv(fx);
    if (r.status != RecvResult::kItem) break;
    got.push_back(*r.item);
  }
  std::sort(got.begin() + 2, got.end());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 10, 11, 12}));
}

// Blocked senders and receivers in both directions, many at once, under the big lock: every item arrives
// exactly once and nobody is left waiting.
TEST(ChannelSerial, BlockingThreadsExchangeEveryItem) {
  constexpr int kThreads = 4, kItems = 2000;
  SerialCore c(3);
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> received(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&c, t] {
      BigLock held;
      for (int i = 0; i < kItems; ++i) {
        std::optional<int> item = t * kItems + i;
        ASSERT_EQ(c.send_blocking(item, nullptr, firer(c), let_big_lock_go), BlockingResult::kDone);
      }
    });
    threads.emplace_back([&c, &received, t] {
      BigLock held;
      for (int i = 0; i < kItems; ++i) {
        std::optional<int> out;
        ASSERT_EQ(c.recv_blocking(out, nullptr, firer(c), let_big_lock_go), BlockingResult::kDone);
        received[t].push_back(*out);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> all;
  for (auto& r : received) all.insert(all.end(), r.begin(), r.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), std::size_t{kThreads} * kItems);
  for (int i = 0; i < kThreads * kItems; ++i) ASSERT_EQ(all[i], i);
  EXPECT_EQ(blocked_of(c), 0u);
}

// ---- a receiver lingering for a blocked sender ----

// A sender blocked in its sleep that, once woken, stays on its way (counted, its item not yet placed) until
// released.
struct HeldSender {
  template <class C>
  HeldSender(C& c, int item) {
    thread = std::thread([&c, this, item] {
      std::optional<int> it = item;
      auto held = [this](auto&& fn) {
        {
          std::lock_guard lock(m);
          asleep = true;
          cv.notify_all();
        }
        fn();
        std::unique_lock lock(m);
        cv.wait(lock, [this] { return go; });
      };
      result = c.send_blocking(it, nullptr, firer(c), held);
    });
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return asleep; });
  }
  ~HeldSender() { finish(); }
  BlockingResult finish() {
    release();
    if (thread.joinable()) thread.join();
    return result;
  }
  void release() {
    std::lock_guard lock(m);
    go = true;
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  bool asleep = false;
  bool go = false;
  BlockingResult result = BlockingResult::kTimedOut;
  std::thread thread;
};

// A receive as the binding makes it: the blocked threads it lets on are told.
template <class C>
int recv_and_notify(C& c) {
  typename C::Effects fx;
  auto r = c.try_recv(fx);
  c.notify_blocked(fx);
  return r.item ? *r.item : 0;
}

// Budgets far beyond any wake-up: a linger that waited one out would show as a hang.
constexpr auto kLongLinger = std::chrono::seconds(30);
constexpr auto kLingerHang = std::chrono::seconds(15);

// The receive that frees the slot wakes the blocked sender; a receiver lingering then takes its item, told by
// the word as soon as it is placed, and leaves nobody counted.
TEST(ChannelSerial, ALingeringReceiverTakesTheItemOfTheSenderLetOn) {
  SerialCore c(1);
  fill_held(c, {1});
  std::thread sender([&c] {
    BigLock held;
    std::optional<int> item = 2;
    EXPECT_EQ(c.send_blocking(item, nullptr, firer(c), let_big_lock_go), BlockingResult::kDone);
  });
  while (blocked_of(c) == 0) std::this_thread::yield();
  {
    BigLock held;
    SerialCore::Effects fx;
    ASSERT_EQ(*c.try_recv(fx).item, 1);
    c.notify_blocked(fx);
    const auto start = std::chrono::steady_clock::now();
    SerialCore::Effects lf;
    EXPECT_EQ(c.linger_for_sender(kLongLinger, lf, let_big_lock_go), std::optional<int>(2));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLingerHang);
    c.notify_blocked(lf);
    EXPECT_EQ(c.blocked(), 0u);
    EXPECT_TRUE(c.empty());
  }
  sender.join();
}

// Where no blocked sender can come, the receiver does not linger at all (its runtime is not even let go).
enum class NoLinger { kNobodyBlocked, kItemQueued, kGetterAhead, kSlotGrantedAhead, kClosed };

class LingerDeclined : public testing::TestWithParam<NoLinger> {};

TEST_P(LingerDeclined, ReturnsAtOnceCountingNobody) {
  const NoLinger why = GetParam();
  Core c(1);
  std::optional<HeldSender> sender;
  if (why != NoLinger::kNobodyBlocked) {
    ASSERT_TRUE(send_ok(c, 1));  // full
    if (why == NoLinger::kSlotGrantedAhead) add_putter(c, 1, 5);
    sender.emplace(c, 2);
    if (why != NoLinger::kItemQueued) {
      ASSERT_EQ(recv_and_notify(c), 1);  // the slot: granted to the putter, else the sender is woken and held
    }
    if (why == NoLinger::kGetterAhead) add_getter(c, 1, 6);
    if (why == NoLinger::kClosed) {
      Fx fx;
      c.close(fx);
    }
  }
  const std::uint64_t blocked = c.blocked();
  bool let_go = false;
  Fx fx;
  EXPECT_FALSE(c.linger_for_sender(kLongLinger, fx, [&](auto&& fn) { let_go = true; fn(); }).has_value());
  EXPECT_FALSE(let_go);
  EXPECT_EQ(c.blocked(), blocked);
  EXPECT_FALSE(fx.notifies());
  if (sender) {  // let it out
    Fx end;
    c.close(end);
    c.notify_blocked(end);
  }
}

std::string no_linger_name(const testing::TestParamInfo<NoLinger>& info) {
  constexpr const char* kNames[] = {"NobodyBlocked", "ItemQueued", "GetterAhead", "SlotGrantedAhead", "Closed"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Cases, LingerDeclined,
                         testing::Values(NoLinger::kNobodyBlocked, NoLinger::kItemQueued, NoLinger::kGetterAhead,
                                         NoLinger::kSlotGrantedAhead, NoLinger::kClosed),
                         no_linger_name);

// A sender on its way that does not come within the budget: the receiver gives up with nothing, counted no
// more, and the sender's item, placed later, waits in the queue for the registration that follows.
TEST(ChannelLinger, GivesUpAfterItsBudget) {
  Core c(1);
  ASSERT_TRUE(send_ok(c, 1));
  {
    HeldSender sender(c, 2);
    ASSERT_EQ(recv_and_notify(c), 1);
    bool let_go = false;
    Fx fx;
    EXPECT_FALSE(
        c.linger_for_sender(std::chrono::milliseconds(2), fx, [&](auto&& fn) { let_go = true; fn(); }).has_value());
    EXPECT_TRUE(let_go);
    EXPECT_EQ(c.blocked(), 1u);  // the sender alone
    EXPECT_FALSE(fx.notifies());
    EXPECT_EQ(sender.finish(), BlockingResult::kDone);
  }
  Fx g;
  Core::Registered r = c.register_getter(W{1, 7, 0}, g);
  EXPECT_EQ(r.status, RecvResult::kItem);
  EXPECT_EQ(r.item, std::optional<int>(2));
  EXPECT_TRUE(invariants_hold(c));
}

// A close while the receiver lingers ends the linger at once, with nothing; the registration that follows is
// refused as closed and drained, and the held sender is told "closed".
TEST(ChannelLinger, ACloseEndsItWithNothing) {
  Core c(1);
  ASSERT_TRUE(send_ok(c, 1));
  HeldSender sender(c, 2);
  ASSERT_EQ(recv_and_notify(c), 1);
  const auto start = std::chrono::steady_clock::now();
  Fx fx;
  auto closing = [&](auto&& fn) {
    std::thread closer([&] {
      Fx cfx;
      c.close(cfx);
      c.notify_blocked(cfx);
    });
    fn();
    closer.join();
  };
  EXPECT_FALSE(c.linger_for_sender(kLongLinger, fx, closing).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLingerHang);
  Fx g;
  EXPECT_EQ(c.register_getter(W{1, 7, 0}, g).status, RecvResult::kClosed);
  EXPECT_EQ(sender.finish(), BlockingResult::kClosed);
  EXPECT_EQ(c.blocked(), 0u);
}

// Under the big lock an item placed for a blocked receiver goes with that receiver's wake alone: the sender
// let on first does not also pass the turn to the next, which would wait for the lock only to find the room
// taken; the receiver's take lets the next sender on.
TEST(ChannelSerial, AnItemForABlockedReceiverLeavesTheNextSenderToItsTake) {
  SerialCore c(2);
  struct Fired {
    std::uint32_t receivers, senders;
  };
  std::vector<Fired> placed;  // the effects of each blocked send that went through, under the big lock
  auto recording = [&c, &placed](SerialCore::Effects& fx) {
    placed.push_back({fx.wake_receivers, fx.wake_senders});
    c.notify_blocked(fx);
  };
  fill_held(c, {1, 2});
  std::vector<std::thread> senders;
  for (int i = 0; i < 2; ++i) {
    senders.emplace_back([&c, &recording, i] {
      BigLock held;
      std::optional<int> item = 10 + i;
      EXPECT_EQ(c.send_blocking(item, nullptr, recording, let_big_lock_go), BlockingResult::kDone);
    });
  }
  while (blocked_of(c) < 2) std::this_thread::yield();
  BigLock held;
  for (int expected : {1, 2}) {
    SerialCore::Effects fx;
    ASSERT_EQ(*c.try_recv(fx).item, expected);
    c.notify_blocked(fx);  // the first lets one sender on
  }
  SerialCore::Effects lf;
  std::optional<int> first = c.linger_for_sender(kLongLinger, lf, let_big_lock_go);
  ASSERT_TRUE(first.has_value());
  ASSERT_GE(placed.size(), 1u);
  EXPECT_EQ(placed[0].receivers, 1u);
  EXPECT_EQ(placed[0].senders, 0u);
  // The other sender, unless the wake's bump of the word found it still spinning, waits for the take.
  if (placed.size() == 1) {
    EXPECT_EQ(lf.wake_senders, 1u);
  }
  c.notify_blocked(lf);
  SerialCore::Effects fx;
  std::optional<int> second;
  let_big_lock_go([&] {
    for (auto& t : senders) t.join();
  });
  second = c.try_recv(fx).item;
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(std::min(*first, *second), 10);
  EXPECT_EQ(std::max(*first, *second), 11);
  EXPECT_EQ(c.blocked(), 0u);
}

// Many blocked senders under the big lock and one receiver that lingers whenever the channel is empty, as a
// loop's receive does: every item arrives once, in each sender's order, and no linger waits out its budget.
TEST(ChannelSerial, BlockedSendersFanInToALingeringReceiver) {
  constexpr int kSenders = 6, kItems = 2000;
  SerialCore c(4);
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&c, t] {
      BigLock held;
      for (int i = 1; i <= kItems; ++i) {
        std::optional<int> item = t * 1'000'000 + i;
        ASSERT_EQ(c.send_blocking(item, nullptr, firer(c), let_big_lock_go), BlockingResult::kDone);
      }
    });
  }
  std::vector<int> last(kSenders, 0);
  int received = 0;
  {
    BigLock held;
    while (received < kSenders * kItems) {
      SerialCore::Effects fx;
      std::optional<int> item = c.try_recv(fx).item;
      c.notify_blocked(fx);
      if (!item) {
        const auto start = std::chrono::steady_clock::now();
        SerialCore::Effects lf;
        item = c.linger_for_sender(kLongLinger, lf, let_big_lock_go);
        c.notify_blocked(lf);
        ASSERT_LT(std::chrono::steady_clock::now() - start, kLingerHang) << "a lingering receiver missed its item";
      }
      if (!item) {
        let_big_lock_go([] { std::this_thread::yield(); });  // nobody blocked: let the senders run
        continue;
      }
      const int sender = *item / 1'000'000, seq = *item % 1'000'000;
      ASSERT_EQ(seq, last[static_cast<std::size_t>(sender)] + 1) << "order of sender " << sender;
      last[static_cast<std::size_t>(sender)] = seq;
      ++received;
    }
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(blocked_of(c), 0u);
}

// ---- many threads ----

// The futures of one thread: each registration has its own (thread * kFuts + n), as a package's task makes a
// new future per wait; a wake for an earlier one (late, or a duplicate of a call that "failed" after it took
// effect) is dropped.
constexpr int kFuts = 1'000'000;

struct Mailbox {
  std::mutex m;
  std::condition_variable cv;
  int expected = -1;  // the future of the registration waited for
  int next = 0;
  bool done = false;
  Kind kind = Kind::kItem;
  int item = 0;
};

struct Stress {
  explicit Stress(std::uint64_t maxsize, int boxes) : core(maxsize), maxsize(maxsize) {
    for (int i = 0; i < boxes; ++i) box.push_back(std::make_unique<Mailbox>());
  }
  Core core;
  std::uint64_t maxsize;
  bool capacity_holds = true;  // no watchers, no failing wakes: queued plus reserved never exceeds maxsize
  bool failing_wakes = false;  // some wake calls "fail": as the binding does, what they carried is given back
  std::vector<std::unique_ptr<Mailbox>> box;
  std::atomic<int> failures{0};
  std::atomic<unsigned> wake_count{0};

  void deliver(const Core::Wake& w) {
    Mailbox& b = *box[static_cast<std::size_t>(w.entry.fut / kFuts)];
    std::lock_guard lock(b.m);
    if (w.entry.fut != b.expected) return;
    b.done = true;
    b.kind = w.kind;
    b.item = w.item;
    b.cv.notify_one();
  }
  void fire(Fx& fx) {
    for (auto& w : fx.wakes) {
      unsigned n = wake_count.fetch_add(1);
      bool fails = failing_wakes && (w.kind == Kind::kItem || w.kind == Kind::kGrant) && n % 7 == 3;
      // A call that fails after it took effect (a signal struck late in it, every time it was made): the
      // waiter is woken, and what it carried is given back as well; the waiter's settle tells.
      deliver(w);
      if (fails) {
        Fx more;
        settle(core, w.entry.fut, Settle::kUndelivered, more);
        fire(more);
      }
    }
    for (auto* ring : {&fx.failed_getters, &fx.failed_putters}) {
      for (std::size_t i = 0; i < ring->size(); ++i) deliver(Core::Wake{Kind::kClosed, std::move((*ring)[i]), 0});
    }
    for (std::size_t i = 0; i < fx.closed_watchers.size(); ++i) {
      deliver(Core::Wake{Kind::kSelect, std::move(fx.closed_watchers[i]), 0});
    }
    core.notify_blocked(fx);
    check();
  }
  void check() {
    if (const char* broken = core.broken_invariant()) {
      ADD_FAILURE() << broken;
      failures.fetch_add(1);
    }
    if (capacity_holds && maxsize != 0 && ChannelCoreTestPeer::occupied(core) > maxsize) {
      ADD_FAILURE() << "over capacity";
      failures.fetch_add(1);
    }
  }
  // A new future for thread `id`'s next registration, whose wake the box waits for from now on.
  int new_future(int id) {
    Mailbox& b = *box[static_cast<std::size_t>(id)];
    std::lock_guard lock(b.m);
    b.done = false;
    b.expected = id * kFuts + ++b.next;
    return b.expected;
  }
  // Waits for the wake of the registration of `fut`.
  std::pair<Kind, int> await(int fut) {
    Mailbox& b = *box[static_cast<std::size_t>(fut / kFuts)];
    std::unique_lock lock(b.m);
    if (!b.cv.wait_for(lock, std::chrono::seconds(120), [&] { return b.done; })) {
      ADD_FAILURE() << "lost wake-up for future " << fut;
      failures.fetch_add(1);
      std::abort();
    }
    b.done = false;
    return {b.kind, std::exchange(b.item, 0)};
  }
};

enum class Style { kBlocking, kTimedBlocking, kAsync, kSelect, kLingering };  // kLingering: async, lingers first

void produce(Stress& st, int id, int producer, int count, Style style, unsigned seed) {
  std::mt19937 rng(seed);
  auto fire = [&](Fx& fx) { st.fire(fx); };
  for (int seq = 1; seq <= count; ++seq) {
    int item = producer * 1'000'000 + seq;
    if (style == Style::kBlocking) {
      std::optional<int> it = item;
      ASSERT_EQ(st.core.send_blocking(it, nullptr, fire, direct), BlockingResult::kDone);
      st.check();
      continue;
    }
    if (style == Style::kTimedBlocking) {
      std::optional<int> it = item;
      for (;;) {
        Deadline dl = Deadline::after(rng() % 4 == 0 ? 0.0 : 0.0005);
        BlockingResult r = st.core.send_blocking(it, &dl, fire, direct);
        st.check();
        if (r == BlockingResult::kDone) break;
        ASSERT_EQ(r, BlockingResult::kTimedOut);
      }
      continue;
    }
    for (;;) {  // an async sender: try, else register as a putter and wait for a slot
      int quiet = int(item);
      if (rng() % 2 == 0 && st.core.try_send_quiet(quiet)) break;  // as the binding tries first
      Fx fx;
      SendResult r = st.core.try_send(int(item), fx).status;
      st.fire(fx);
      if (r == SendResult::kTaken) break;
      ASSERT_EQ(r, SendResult::kNoRoom);
      const int fut = st.new_future(id);
      PutterResult p = st.core.register_putter(W{1, fut, 0}).status;
      st.check();
      if (p == PutterResult::kRoom) continue;
      ASSERT_EQ(p, PutterResult::kRegistered);
      if (rng() % 3 == 0) {  // cancelled: withdrawn, or the slot granted meanwhile passes on
        Fx u;
        settle(st.core, fut, Settle::kGiveBack, u);
        st.fire(u);
        continue;
      }
      ASSERT_EQ(st.await(fut).first, Kind::kGrant);
      Fx c;
      if (!settle(st.core, fut, Settle::kTaken, c)) continue;  // given back before it was taken: try again
      st.fire(c);
      ASSERT_FALSE(st.core.claim_put(int(item), c).has_value());
      st.fire(c);
      break;
    }
  }
}

void consume(Stress& st, int id, Style style, unsigned seed, std::vector<int>& got) {
  std::mt19937 rng(seed);
  auto fire = [&](Fx& fx) { st.fire(fx); };
  for (;;) {
    if (style == Style::kBlocking || style == Style::kTimedBlocking) {
      std::optional<int> out;
      BlockingResult r;
      if (style == Style::kBlocking) {
        r = st.core.recv_blocking(out, nullptr, fire, direct);
      } else {
        Deadline dl = Deadline::after(rng() % 4 == 0 ? 0.0 : 0.0005);
        r = st.core.recv_blocking(out, &dl, fire, direct);
      }
      st.check();
      if (r == BlockingResult::kClosed) return;
      if (r == BlockingResult::kDone) got.push_back(*out);
      continue;
    }
    Fx fx;
    std::optional<Core::Received> quiet;
    if (rng() % 2 == 0) quiet = st.core.try_recv_quiet();  // as the binding tries first
    Core::Received r = quiet ? std::move(*quiet) : st.core.try_recv(fx);
    st.fire(fx);
    if (r.status == RecvResult::kClosed) return;
    if (r.status == RecvResult::kItem) {
      got.push_back(*r.item);
      continue;
    }
    const int fut = st.new_future(id);
    if (style == Style::kSelect) {
      if (st.core.register_select_watcher(W{2, fut, id})) continue;  // an item came, or closed
      if (rng() % 4 == 0 && st.core.unregister_select_watcher(is(fut))) continue;
      auto [kind, item] = st.await(fut);
      EXPECT_EQ(kind, Kind::kSelect);
      // Told only: the item may already be gone to another receiver.
      continue;
    }
    if (style == Style::kLingering) {  // as a loop's receive does before it registers
      Fx l;
      std::optional<int> item = st.core.linger_for_sender(std::chrono::microseconds(200), l, direct);
      st.fire(l);
      if (item) {
        got.push_back(*item);
        continue;
      }
    }
    Fx g;
    Core::Registered reg = st.core.register_getter(W{2, fut, 0}, g);
    st.fire(g);
    if (reg.status == RecvResult::kItem) {
      got.push_back(*reg.item);
      continue;
    }
    if (reg.status == RecvResult::kClosed) return;
    if (rng() % 3 == 0) {
      Fx u;
      if (st.failing_wakes) {  // cancelled: withdrawn, or the item handed meanwhile goes back
        settle(st.core, fut, Settle::kGiveBack, u);
        st.fire(u);
        continue;
      }
      // Leaving unless an item is on its way: then it is taken after all, so that every producer's order
      // holds within each consumer (an item given back may come out after a later one, to another getter).
      bool found = unregister_getter(st.core, fut, u);
      st.fire(u);
      if (found) continue;
    }
    auto [kind, item] = st.await(fut);  // an item handed off, or the close
    if (kind == Kind::kClosed) return;
    EXPECT_EQ(kind, Kind::kItem);
    Fx s;
    bool taken = settle(st.core, fut, Settle::kTaken, s);
    st.fire(s);
    if (taken) got.push_back(item);  // else given back before it was taken: wait again
  }
}

struct StressCase {
  const char* name;
  std::uint64_t maxsize;
  std::vector<Style> producers, consumers;
  bool failing_wakes = false;
};

class ChannelStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(ChannelStress, EveryItemArrivesOnceInEachProducersOrder) {
  const StressCase& sc = GetParam();
  const int per_producer = 3000;
  int np = static_cast<int>(sc.producers.size()), nc = static_cast<int>(sc.consumers.size());
  Stress st(sc.maxsize, np + nc);
  st.failing_wakes = sc.failing_wakes;
  st.capacity_holds = !sc.failing_wakes;
  for (Style s : sc.consumers) st.capacity_holds &= s != Style::kSelect;
  std::vector<std::vector<int>> got(static_cast<std::size_t>(nc));
  std::vector<std::thread> threads;
  std::atomic<int> producing{np};
  for (int p = 0; p < np; ++p) {
    threads.emplace_back([&, p] {
      produce(st, p, p + 1, per_producer, sc.producers[static_cast<std::size_t>(p)], 100u + p);
      producing.fetch_sub(1);
    });
  }
  for (int c = 0; c < nc; ++c) {
    threads.emplace_back([&, c] {
      consume(st, np + c, sc.consumers[static_cast<std::size_t>(c)], 200u + c, got[static_cast<std::size_t>(c)]);
    });
  }
  while (producing.load() > 0) {
    st.check();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Fx fx;
  st.core.close(fx);
  st.fire(fx);
  for (auto& t : threads) t.join();
  // Select consumers may leave items behind them; drain what is left.
  std::vector<int> rest;
  for (int v; (v = recv(st.core)) > 0;) rest.push_back(v);

  EXPECT_EQ(st.failures.load(), 0);
  std::map<int, int> count;
  for (auto& g : got) {
    std::map<int, int> last;  // per producer, within one consumer
    for (int v : g) {
      ++count[v];
      int producer = v / 1'000'000, seq = v % 1'000'000;
      // An item given back goes to another getter or the queue after its producer's next item may have
      // been handed on: order is checked only where nothing is given back.
      if (!sc.failing_wakes) {
        EXPECT_GT(seq, last[producer]) << "order of producer " << producer;
      }
      last[producer] = seq;
    }
  }
  for (int v : rest) ++count[v];
  EXPECT_EQ(count.size(), static_cast<std::size_t>(np * per_producer));
  for (auto& [v, n] : count) ASSERT_EQ(n, 1) << v;
  EXPECT_EQ(st.core.blocked(), 0u);
  EXPECT_EQ(st.core.reserved(), 0u);
  EXPECT_EQ(st.core.pending_len(), 0u);
}

using S = Style;
INSTANTIATE_TEST_SUITE_P(
    Mixes, ChannelStress,
    ::testing::Values(
        StressCase{"bounded1_async", 1, {S::kAsync, S::kAsync, S::kAsync}, {S::kAsync, S::kAsync, S::kAsync}},
        StressCase{"bounded1_mixed", 1, {S::kAsync, S::kBlocking, S::kTimedBlocking},
                   {S::kAsync, S::kBlocking, S::kTimedBlocking}},
        StressCase{"bounded4_mixed", 4, {S::kAsync, S::kAsync, S::kBlocking, S::kTimedBlocking},
                   {S::kBlocking, S::kAsync, S::kTimedBlocking}},
        StressCase{"blocking_only", 2, {S::kBlocking, S::kBlocking, S::kBlocking},
                   {S::kBlocking, S::kBlocking}},
        StressCase{"unbounded_select", 0, {S::kAsync, S::kBlocking, S::kTimedBlocking},
                   {S::kSelect, S::kSelect, S::kAsync, S::kBlocking}},
        StressCase{"bounded2_select", 2, {S::kAsync, S::kBlocking},
                   {S::kSelect, S::kAsync, S::kTimedBlocking}},
        StressCase{"bounded1_failing_wakes", 1, {S::kAsync, S::kAsync, S::kBlocking},
                   {S::kAsync, S::kAsync, S::kTimedBlocking}, true},
        StressCase{"unbounded_failing_wakes", 0, {S::kAsync, S::kBlocking},
                   {S::kAsync, S::kAsync, S::kAsync}, true},
        StressCase{"bounded2_lingering", 2, {S::kBlocking, S::kBlocking, S::kTimedBlocking, S::kAsync},
                   {S::kLingering, S::kLingering, S::kAsync}},
        StressCase{"bounded1_lingering_failing_wakes", 1, {S::kBlocking, S::kBlocking, S::kAsync},
                   {S::kLingering, S::kAsync, S::kTimedBlocking}, true}),
    [](const ::testing::TestParamInfo<StressCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm
