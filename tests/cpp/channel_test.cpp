// The channel core driven without Python, one thread at a time: its storage and deadlines, the transfers, the
// pending hand-offs and grants, allocation, and the ownership of handles (instrumented ones).
#include "channel/core.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "channel_test_support.hpp"
#include "test_allocator.hpp"

namespace qm::channel_test {
namespace {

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
  Fx full;
  EXPECT_EQ(send(c, 6, full), SendResult::kNoRoom);  // watchers wait, but the channel is full
  EXPECT_FALSE(full.has_wakes());
  EXPECT_EQ(c.qsize(), 1u);
  EXPECT_EQ(recv(c), 5);
  Fx b;
  EXPECT_EQ(send(c, 6, b), SendResult::kTaken);  // room again: the next watcher is told
  EXPECT_EQ(seen(b), (std::vector<Seen>{{Kind::kSelect, 1, 20, 200, 0}}));
  EXPECT_EQ(c.qsize(), 1u);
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
  c.put_back(std::move(*r.item), r.seq, fx);
  EXPECT_EQ(recv(c), 1);
  EXPECT_EQ(recv(c), 2);

  // Taken while empty behind it: a watcher that came meanwhile is told; a getter gets it outright.
  send_ok(c, 3);
  r = c.try_recv(fx);
  ASSERT_EQ(r.status, RecvResult::kItem);
  add_watcher(c, 1, 10, 100);
  Fx w;
  c.put_back(std::move(*r.item), r.seq, w);
  EXPECT_EQ(seen(w), (std::vector<Seen>{{Kind::kSelect, 1, 10, 100, 0}}));
  r = c.try_recv(fx);
  ASSERT_EQ(r.status, RecvResult::kItem);
  add_getter(c, 1, 11);
  Fx g;
  c.put_back(std::move(*r.item), r.seq, g);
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

// A receive that cannot hand out its item puts it back with the seq it was received with: in its place among the
// items given back meanwhile or before, wherever it came from, and again in its place if a getter that it goes
// to gives it back in turn.
TEST(ChannelCore, AnItemPutBackKeepsItsPlace) {
  struct Case {
    const char* name;
    std::function<void(Core&)> before;  // what happens before the receive whose item is put back
    std::function<void(Core&)> between;  // between that receive and the put_back
    std::vector<int> order;
  };
  auto give_back_two = [](Core& c) {  // 1 and 2 handed to 11 and 12, given back; 3 queued behind them
    add_getter(c, 1, 11);
    add_getter(c, 1, 12);
    ASSERT_TRUE(send_ok(c, 1));
    ASSERT_TRUE(send_ok(c, 2));
    ASSERT_TRUE(settle(c, 11, Settle::kGiveBack));
    ASSERT_TRUE(settle(c, 12, Settle::kGiveBack));
    ASSERT_TRUE(send_ok(c, 3));
  };
  auto nothing = [](Core&) {};
  auto hand_later_item_and_give_back = [](Core& c) {  // the queue empty: 9 handed to 13 and given back
    add_getter(c, 1, 13);
    ASSERT_TRUE(send_ok(c, 9));
    ASSERT_TRUE(settle(c, 13, Settle::kGiveBack));
  };
  const Case cases[] = {
      {"given back, then received", give_back_two, nothing, {1, 2, 3}},
      {"never given back, a later item given back meanwhile", [](Core& c) { ASSERT_TRUE(send_ok(c, 1)); },
       hand_later_item_and_give_back, {1, 9}},
  };
  for (const Case& k : cases) {
    for (bool via_getter : {false, true}) {  // put back into the queue, or to a getter that gives it back
      Core c(0);
      k.before(c);
      Fx fx;
      Core::Received r = c.try_recv(fx);
      ASSERT_EQ(r.status, RecvResult::kItem) << k.name;
      k.between(c);
      if (via_getter) {
        std::vector<int> queued;  // the queue emptied, so that a getter may wait
        for (int v; (v = recv(c)) > 0;) queued.push_back(v);
        add_getter(c, 1, 14);
        Fx h;
        c.put_back(std::move(*r.item), r.seq, h);
        ASSERT_EQ(c.pending_len(), 1u) << k.name;
        for (int v : queued) ASSERT_TRUE(send_ok(c, v));
        ASSERT_TRUE(settle(c, 14, Settle::kGiveBack)) << k.name;
      } else {
        c.put_back(std::move(*r.item), r.seq, fx);
      }
      EXPECT_TRUE(invariants_hold(c)) << k.name;
      std::vector<int> order;
      for (int v; (v = recv(c)) > 0;) order.push_back(v);
      EXPECT_EQ(order, k.order) << k.name << (via_getter ? ", via a getter" : "");
    }
  }
}

// The waiters that hand-offs and grants are on their way to, each with its loop, as a record passes on.
TEST(ChannelCore, WaitersInFlightFollowTheRecords) {
  auto in_flight = [](const Core& c) {
    std::vector<std::pair<int, int>> out;  // (loop, future)
    for (const W& w : c.waiters_in_flight()) out.emplace_back(w.loop_obj, w.fut);
    return out;
  };
  using Pairs = std::vector<std::pair<int, int>>;
  Core c(1);
  EXPECT_EQ(in_flight(c), Pairs{});
  add_getter(c, 1, 11);
  add_getter(c, 2, 12);
  ASSERT_TRUE(send_ok(c, 7));  // handed to 11
  ASSERT_TRUE(send_ok(c, 8));  // handed to 12
  EXPECT_EQ(in_flight(c), (Pairs{{1, 11}, {2, 12}}));
  add_getter(c, 3, 13);
  ASSERT_TRUE(settle(c, 11, Settle::kUndelivered));  // 7 passes to 13, on loop 3
  EXPECT_EQ(in_flight(c), (Pairs{{3, 13}, {2, 12}}));
  ASSERT_TRUE(settle(c, 12, Settle::kTaken));
  ASSERT_TRUE(send_ok(c, 9));  // queued: full
  add_putter(c, 4, 21);
  ASSERT_TRUE(settle(c, 13, Settle::kTaken));
  EXPECT_EQ(recv(c), 9);  // its slot granted to 21
  EXPECT_EQ(in_flight(c), (Pairs{{4, 21}}));
  ASSERT_TRUE(settle(c, 21, Settle::kUndelivered));
  EXPECT_EQ(in_flight(c), Pairs{});
  EXPECT_TRUE(invariants_hold(c));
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
      h.try_send(Tracked(t, 9), handed);  // pending: the record keeps the item, the future and the loop
    }
    EXPECT_EQ(t.live.load(), 40 + 1 + 2 + 3 + 3);
  }
  EXPECT_EQ(t.live.load(), 0);
}

}  // namespace
}  // namespace qm::channel_test
