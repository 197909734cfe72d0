// The channel core driven without Python: int handles for the single-threaded rules, instrumented handles for
// ownership, and many std::threads (blocking waits included) for the stress tests.
#include "channel/core.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

// Every allocation of the test binary is counted, so that a test can show that a path allocates nothing.
// Sanitizers bring their own operator new; there the count stays 0 and the check is skipped.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define QM_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QM_SANITIZED 1
#endif

namespace {
std::atomic<long> allocations{0};
}  // namespace

#if !defined(QM_SANITIZED)
namespace {
[[gnu::noinline]] void* counted(std::size_t n, std::size_t align) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (n == 0) n = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}
}  // namespace

// Out of line, all of them, so that the compiler never sees malloc meet operator delete.
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (void* p = counted(n, 0)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = counted(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n, 0); }
[[gnu::noinline]] void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted(n, static_cast<std::size_t>(a));
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif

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

// ---- helpers ----

struct Seen {
  Kind kind;
  int loop, fut, token, item;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(Fx& fx) {
  std::vector<Seen> out;
  for (auto& w : fx.wakes) out.push_back({w.kind, w.entry.loop_obj, w.entry.fut, w.entry.channel_token, w.item});
  return out;
}

auto is(int fut) {
  return [fut](const int& f) { return f == fut; };
}

int send(Core& c, int item, Fx& fx) {
  int v = item;
  return static_cast<int>(c.try_send(v, fx));
}

bool send_ok(Core& c, int item) {
  Fx fx;
  return send(c, item, fx) == static_cast<int>(SendResult::kTaken);
}

int recv(Core& c) {  // the item, 0 when empty, -1 when closed
  Fx fx;
  int out = 0;
  RecvResult r = c.try_recv(out, fx);
  return r == RecvResult::kItem ? out : r == RecvResult::kEmpty ? 0 : -1;
}

void add_getter(Core& c, int loop, int fut) {
  Fx fx;
  int l = loop, f = fut, out = 0;
  ASSERT_EQ(c.register_getter(l, f, out, fx), RecvResult::kEmpty);
}

void add_putter(Core& c, int loop, int fut) {
  int l = loop, f = fut;
  ASSERT_EQ(c.register_putter(l, f), PutterResult::kRegistered);
}

void add_watcher(Core& c, int loop, int fut, int token) {
  int l = loop, f = fut, t = token;
  ASSERT_TRUE(c.register_select_watcher(l, f, t));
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
  int l = 1, f = 2;
  EXPECT_EQ(c.register_putter(l, f), PutterResult::kRoom);
  EXPECT_EQ(c.putters_len(), 0u);
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(recv(c), i);
  EXPECT_EQ(recv(c), 0);
}

TEST(ChannelCore, BoundedRefusesWhenFullOrWhileAPutterWaits) {
  Core c(1);
  EXPECT_TRUE(send_ok(c, 1));
  EXPECT_FALSE(send_ok(c, 2));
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
  Fx fx;
  int ignored = 0, l = 1, f = 12;
  (void)ignored;
  EXPECT_EQ(d.register_putter(l, f), PutterResult::kRegistered);  // another putter waits, so it queues
  EXPECT_EQ(d.putters_len(), 2u);
  EXPECT_FALSE(send_ok(d, 9));
}

TEST(ChannelCore, SendHandsOffToTheOldestGetterThenGrantsWhileThereIsRoom) {
  Core c(2);
  add_getter(c, 1, 101);
  add_getter(c, 1, 102);
  Fx fx;
  EXPECT_EQ(send(c, 7, fx), 0);
  EXPECT_EQ(seen(fx), (std::vector<Seen>{{Kind::kItem, 1, 101, 0, 7}}));
  EXPECT_EQ(c.qsize(), 0u);
  EXPECT_EQ(c.getters_len(), 1u);
  EXPECT_FALSE(fx.notify);  // nobody is blocked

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
  int item = 50;
  EXPECT_TRUE(d.claim_put(item, claim));  // reserved 2, handed to the getter, room for one grant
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
  int out = 0;
  EXPECT_EQ(c.try_recv(out, fx), RecvResult::kItem);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(seen(fx), (std::vector<Seen>{{Kind::kGrant, 5, 51, 0, 0}}));
  EXPECT_EQ(c.putters_len(), 2u);
  EXPECT_EQ(c.reserved(), 1u);
}

TEST(ChannelCore, ClaimPutConsumesTheGrantAndIgnoresCapacity) {
  Core c(1);
  Fx fx;
  int item = 1;
  EXPECT_TRUE(c.claim_put(item, fx));  // no grant: still placed, reserved stays 0
  item = 2;
  EXPECT_TRUE(c.claim_put(item, fx));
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
  int item = 5;
  Fx more;
  EXPECT_FALSE(d.claim_put(item, more));
  EXPECT_FALSE(d.close(more));
  EXPECT_TRUE(more.wakes.empty());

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
  EXPECT_EQ(send(c, 3, fx), static_cast<int>(SendResult::kClosed));
  int l = 1, f = 2, t = 3, out = 0;
  EXPECT_EQ(c.register_getter(l, f, out, fx), RecvResult::kItem);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(recv(c), 2);
  EXPECT_EQ(recv(c), -1);
  out = 0;
  EXPECT_EQ(c.register_getter(l, f, out, fx), RecvResult::kClosed);
  EXPECT_EQ(c.register_putter(l, f), PutterResult::kClosed);
  EXPECT_FALSE(c.register_select_watcher(l, f, t));
  Core::Waiter removed;
  EXPECT_FALSE(c.unregister_getter(is(2), removed, fx));
  EXPECT_FALSE(c.unregister_putter(is(2), removed, fx));
  EXPECT_TRUE(fx.wakes.empty());
}

TEST(ChannelCore, UnregisterGetterRemovesOrPassesTheChanceOn) {
  Core c(0);
  add_getter(c, 1, 11);
  add_getter(c, 1, 12);
  add_getter(c, 1, 11);
  Core::Waiter removed;
  Fx fx;
  EXPECT_TRUE(c.unregister_getter(is(11), removed, fx));
  EXPECT_EQ(removed.fut, 11);
  EXPECT_EQ(c.getters_len(), 2u);
  EXPECT_TRUE(fx.wakes.empty());
  // The order of the others is kept: 12, then the second 11.
  Fx s;
  send(c, 5, s);
  EXPECT_EQ(seen(s)[0].fut, 12);

  // Not found, an item queued and a watcher waiting: the watcher is told, the item stays.
  Core d(0);
  add_watcher(d, 3, 31, 301);
  add_watcher(d, 3, 32, 302);
  Fx w;
  send(d, 9, w);  // wakes 31
  Fx pass;
  EXPECT_FALSE(d.unregister_getter(is(99), removed, pass));
  EXPECT_EQ(seen(pass), (std::vector<Seen>{{Kind::kSelect, 3, 32, 302, 0}}));
  EXPECT_EQ(d.qsize(), 1u);
  Fx nothing;
  EXPECT_FALSE(d.unregister_getter(is(99), removed, nothing));
  EXPECT_TRUE(nothing.wakes.empty());
}

TEST(ChannelCore, UnregisterPutterGivesAGrantedSlotBack) {
  Core c(1);
  EXPECT_TRUE(send_ok(c, 1));
  add_putter(c, 2, 21);
  add_putter(c, 2, 22);
  EXPECT_EQ(recv(c), 1);  // 21 granted
  Core::Waiter removed;
  Fx fx;
  EXPECT_FALSE(c.unregister_putter(is(21), removed, fx));  // 21 holds the slot: passed on to 22
  EXPECT_EQ(seen(fx), (std::vector<Seen>{{Kind::kGrant, 2, 22, 0, 0}}));
  EXPECT_EQ(c.reserved(), 1u);
  Fx again;
  EXPECT_FALSE(c.unregister_putter(is(77), removed, again));  // anyone's call lowers reserved
  EXPECT_EQ(c.reserved(), 0u);
  EXPECT_TRUE(again.wakes.empty());
  Fx zero;
  EXPECT_FALSE(c.unregister_putter(is(77), removed, zero));
  EXPECT_EQ(c.reserved(), 0u);
  int l = 2, f = 23;
  EXPECT_EQ(c.register_putter(l, f), PutterResult::kRoom);  // a free slot and nobody waiting
}

TEST(ChannelCore, SelectWatchersWakeOnePerItemOldestFirst) {
  Core c(1);
  EXPECT_TRUE(send_ok(c, 1));
  int l = 1, f = 2, t = 3;
  EXPECT_FALSE(c.register_select_watcher(l, f, t));  // holds an item
  EXPECT_EQ(recv(c), 1);
  add_watcher(c, 1, 10, 100);
  add_watcher(c, 1, 20, 200);
  add_watcher(c, 1, 10, 101);  // the same future twice: two records
  // Slots all taken by a grant? Watchers ignore capacity: fill the channel first.
  Fx a;
  EXPECT_EQ(send(c, 5, a), 0);
  EXPECT_EQ(seen(a), (std::vector<Seen>{{Kind::kSelect, 1, 10, 100, 0}}));
  Fx b;
  EXPECT_EQ(send(c, 6, b), 0);  // beyond maxsize 1: queued anyway
  EXPECT_EQ(seen(b), (std::vector<Seen>{{Kind::kSelect, 1, 20, 200, 0}}));
  EXPECT_EQ(c.qsize(), 2u);
  Core::Waiter removed;
  EXPECT_TRUE(c.unregister_select_watcher(is(10), removed));
  EXPECT_EQ(removed.channel_token, 101);
  EXPECT_FALSE(c.unregister_select_watcher(is(10), removed));
}

TEST(ChannelCore, ForwardSelectWakeupPassesOnWhileItemsRemain) {
  Core c(0);
  Fx none;
  c.forward_select_wakeup(none);
  EXPECT_TRUE(none.wakes.empty());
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
  EXPECT_TRUE(f.wakes.empty());
  EXPECT_EQ(g.notifiers_len(), 1u);
}

TEST(ChannelCore, PutBackRestoresAnItemAtTheFront) {
  Core c(2);
  send_ok(c, 1);
  send_ok(c, 2);
  Fx fx;
  int out = 0;
  ASSERT_EQ(c.try_recv(out, fx), RecvResult::kItem);
  c.put_back(out, fx);
  EXPECT_EQ(recv(c), 1);
  EXPECT_EQ(recv(c), 2);

  // Taken while empty behind it: a watcher that came meanwhile is told; a getter gets it outright.
  send_ok(c, 3);
  out = 0;
  ASSERT_EQ(c.try_recv(out, fx), RecvResult::kItem);
  add_watcher(c, 1, 10, 100);
  Fx w;
  c.put_back(out, w);
  EXPECT_EQ(seen(w), (std::vector<Seen>{{Kind::kSelect, 1, 10, 100, 0}}));
  out = 0;
  ASSERT_EQ(c.try_recv(out, fx), RecvResult::kItem);
  add_getter(c, 1, 11);
  Fx g;
  c.put_back(out, g);
  EXPECT_EQ(seen(g), (std::vector<Seen>{{Kind::kItem, 1, 11, 0, 3}}));
  EXPECT_EQ(c.qsize(), 0u);
}

TEST(ChannelCore, HotPathAllocatesNothingAndNotifiesNobody) {
  Core c(4);
  // Warm the queue's buffer; after that a send/receive pair moves no memory.
  EXPECT_TRUE(send_ok(c, 1));
  EXPECT_EQ(recv(c), 1);
  long before = allocations.load();
  for (int i = 0; i < 1000; ++i) {
    Fx fx;
    int v = i + 1;
    ASSERT_EQ(c.try_send(v, fx), SendResult::kTaken);
    ASSERT_FALSE(fx.notify);
    int out = 0;
    ASSERT_EQ(c.try_recv(out, fx), RecvResult::kItem);
    ASSERT_FALSE(fx.notify);
    ASSERT_TRUE(fx.wakes.empty());
  }
  // A hand-off and a grant collect their wakes inline too.
  {
    Fx fx;
    int l = 1, f = 2, out = 0, item = 3;
    long warm = allocations.load();
    ASSERT_EQ(c.register_getter(l, f, out, fx), RecvResult::kEmpty);  // the getters' buffer: allocates
#if !defined(QM_SANITIZED)
    EXPECT_GT(allocations.load(), warm);  // the count sees allocations
#endif
    (void)warm;
    before = allocations.load();
    ASSERT_EQ(c.try_send(item, fx), SendResult::kTaken);
    ASSERT_EQ(fx.wakes.size(), 1u);
  }
  EXPECT_EQ(allocations.load(), before);
  EXPECT_EQ(c.blocked(), 0u);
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

 private:
  Tracker* t_ = nullptr;
  int id_ = 0;
};

using TCore = ChannelCore<Tracked, Tracked>;

TEST(ChannelCore, EveryOperationReleasesHandlesOnlyAfterTheMutex) {
  Tracker t;
  {
    auto core = std::make_unique<TCore>(1);
    TCore& c = *core;
    t.lock_is_free = [&] { return ChannelCoreTestPeer::lock_is_free(c); };
    auto mk = [&](int id) { return Tracked(t, id); };
    auto by = [](int id) { return [id](const Tracked& h) { return h.id() == id; }; };
    int next = 1000;
    auto op_round = [&] {
      {  // send then refused send (kept by the caller, dropped after)
        TCore::Effects fx;
        Tracked a = mk(++next), b = mk(++next);
        c.try_send(a, fx);
        c.try_send(b, fx);
      }
      {  // putter, receive granting it, claim
        TCore::Effects fx;
        Tracked l = mk(1), f = mk(2);
        c.register_putter(l, f);
        Tracked out;
        c.try_recv(out, fx);
        Tracked item = mk(++next);
        c.claim_put(item, fx);
      }
      {  // getter registered on an empty channel, removed; the removed record drops after
        TCore::Effects fx;
        Tracked out;
        c.try_recv(out, fx);
        Tracked l = mk(1), f = mk(3), o2;
        c.register_getter(l, f, o2, fx);
        TCore::Waiter removed;
        c.unregister_getter(by(3), removed, fx);
        c.unregister_getter(by(3), removed, fx);
      }
      {  // a getter that receives by hand-off; a refused watcher; a watcher told; forward; unregister
        TCore::Effects fx;
        Tracked l = mk(1), f = mk(4), o;
        c.register_getter(l, f, o, fx);
        Tracked item = mk(++next);
        c.try_send(item, fx);
        Tracked wl = mk(1), wf = mk(5), wt = mk(6);
        c.register_select_watcher(wl, wf, wt);
        Tracked item2 = mk(++next);
        c.try_send(item2, fx);
        Tracked wl2 = mk(1), wf2 = mk(7), wt2 = mk(8);
        c.register_select_watcher(wl2, wf2, wt2);  // refused: an item is queued
        c.forward_select_wakeup(fx);
        TCore::Waiter removed;
        c.unregister_select_watcher(by(7), removed);
        Tracked out;
        c.try_recv(out, fx);
        Tracked pl = mk(1), pf = mk(9);
        c.try_send(item2, fx);
        c.register_putter(pl, pf);
        c.unregister_putter(by(9), removed, fx);
        c.unregister_putter(by(9), removed, fx);
      }
    };
    for (int i = 0; i < 3; ++i) op_round();
    {
      Tracked l = mk(1), f = mk(2), l2 = mk(1), f2 = mk(3), item = mk(++next);
      TCore::Effects fx;
      c.try_send(item, fx);  // fills the channel
      Tracked out;
      c.register_putter(l, f);
      c.try_recv(out, fx);  // grant
      TCore::Effects g;
      Tracked o;
      c.register_getter(l2, f2, o, g);
      TCore::Effects cfx;
      EXPECT_TRUE(c.close(cfx));
      EXPECT_EQ(cfx.wakes.size(), 1u);
    }
    Tracked item = mk(++next);
    TCore::Effects fx;
    c.try_send(item, fx);  // closed: refused, kept here
    t.lock_is_free = nullptr;
    // Items still queued and records in the core go with it.
    Tracked l = mk(1), f = mk(2), out;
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
      Tracked item(t, i + 1);
      c.try_send(item, fx);
    }
    TCore d(1);
    Tracked i1(t, 1), l(t, 2), f(t, 3), wl(t, 4), wf(t, 5), wt(t, 6);
    TCore::Effects fx;
    d.try_send(i1, fx);
    d.register_putter(l, f);
    TCore e(0);
    e.register_select_watcher(wl, wf, wt);
    EXPECT_EQ(t.live.load(), 46);
  }
  EXPECT_EQ(t.live.load(), 0);
}

// ---- blocking calls ----

template <class C>
auto firer(C& core) {
  return [&core](typename C::Effects& fx) { core.notify_blocked(fx); };
}
auto direct = [](auto&& fn) { fn(); };

TEST(ChannelBlocking, ZeroNegativeAndNaNTimeoutsTryOnce) {
  Core c(1);
  for (double d : {0.0, -5.0, std::nan("")}) {
    Deadline dl = Deadline::after(d);
    int out = 0;
    EXPECT_EQ(c.recv_blocking(out, &dl, firer(c), direct), BlockingResult::kTimedOut);
  }
  EXPECT_TRUE(send_ok(c, 4));
  Deadline dl = Deadline::after(0.0);
  int out = 0;
  EXPECT_EQ(c.recv_blocking(out, &dl, firer(c), direct), BlockingResult::kDone);
  EXPECT_EQ(out, 4);
  EXPECT_TRUE(send_ok(c, 5));
  int item = 6;
  EXPECT_EQ(c.send_blocking(item, &dl, firer(c), direct), BlockingResult::kTimedOut);
  EXPECT_EQ(item, 6);  // not taken
}

TEST(ChannelBlocking, AGrantedSlotKeepsABlockingSenderOut) {
  Core c(1);
  EXPECT_TRUE(send_ok(c, 1));
  add_putter(c, 1, 2);
  EXPECT_EQ(recv(c), 1);
  EXPECT_TRUE(c.empty());
  Deadline dl = Deadline::after(0.0);
  int item = 3;
  EXPECT_EQ(c.send_blocking(item, &dl, firer(c), direct), BlockingResult::kTimedOut);
}

TEST(ChannelBlocking, SleepersWakeForItemsRoomAndClose) {
  Core c(1);
  std::atomic<int> got{0};
  std::thread r([&] {
    int out = 0;
    if (c.recv_blocking(out, nullptr, firer(c), direct) == BlockingResult::kDone) got = out;
  });
  while (c.blocked() == 0) std::this_thread::yield();
  {
    Fx fx;
    int v = 42;
    EXPECT_EQ(c.try_send(v, fx), SendResult::kTaken);
    EXPECT_TRUE(fx.notify);
    c.notify_blocked(fx);
  }
  r.join();
  EXPECT_EQ(got.load(), 42);

  EXPECT_TRUE(send_ok(c, 1));  // full
  std::thread s([&] {
    int item = 2;
    EXPECT_EQ(c.send_blocking(item, nullptr, firer(c), direct), BlockingResult::kDone);
  });
  while (c.blocked() == 0) std::this_thread::yield();
  {
    Fx fx;
    int out = 0;
    EXPECT_EQ(c.try_recv(out, fx), RecvResult::kItem);
    EXPECT_TRUE(fx.notify);
    c.notify_blocked(fx);
  }
  s.join();
  EXPECT_EQ(recv(c), 2);

  std::vector<std::thread> waiters;
  std::atomic<int> closed{0};
  EXPECT_TRUE(send_ok(c, 1));
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      int item = 9;
      if (c.send_blocking(item, nullptr, firer(c), direct) == BlockingResult::kClosed) ++closed;
    });
  }
  while (c.blocked() < 3) std::this_thread::yield();
  Fx fx;
  EXPECT_TRUE(c.close(fx));
  c.notify_blocked(fx);
  for (auto& w : waiters) w.join();
  EXPECT_EQ(closed.load(), 3);
  int out = 0;
  EXPECT_EQ(c.recv_blocking(out, nullptr, firer(c), direct), BlockingResult::kDone);
  EXPECT_EQ(c.recv_blocking(out, nullptr, firer(c), direct), BlockingResult::kClosed);
}

TEST(ChannelBlocking, TimedWaitEndsNearItsDeadline) {
  Core c(0);
  auto start = std::chrono::steady_clock::now();
  Deadline dl = Deadline::after(0.05);
  int out = 0;
  EXPECT_EQ(c.recv_blocking(out, &dl, firer(c), direct), BlockingResult::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(49));
  EXPECT_EQ(c.blocked(), 0u);
}

// ---- many threads ----

// A future: one per thread, reused, since each registration gets at most one wake.
struct Mailbox {
  std::mutex m;
  std::condition_variable cv;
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
  bool capacity_holds = true;  // no watchers: queued plus reserved never exceeds maxsize
  std::vector<std::unique_ptr<Mailbox>> box;
  std::atomic<int> failures{0};

  void fire(Fx& fx) {
    for (auto& w : fx.wakes) {
      Mailbox& b = *box[static_cast<std::size_t>(w.entry.fut)];
      std::lock_guard lock(b.m);
      if (b.done) failures.fetch_add(1);  // a second wake for one registration
      b.done = true;
      b.kind = w.kind;
      b.item = w.item;
      b.cv.notify_one();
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
  // Waits for the one wake of a registration and resets the box for the next one.
  std::pair<Kind, int> await(int id) {
    Mailbox& b = *box[static_cast<std::size_t>(id)];
    std::unique_lock lock(b.m);
    if (!b.cv.wait_for(lock, std::chrono::seconds(120), [&] { return b.done; })) {
      ADD_FAILURE() << "lost wake-up for future " << id;
      failures.fetch_add(1);
      std::abort();
    }
    b.done = false;
    return {b.kind, std::exchange(b.item, 0)};
  }
};

enum class Style { kBlocking, kTimedBlocking, kAsync, kSelect };

void produce(Stress& st, int id, int producer, int count, Style style, unsigned seed) {
  std::mt19937 rng(seed);
  auto fire = [&](Fx& fx) { st.fire(fx); };
  for (int seq = 1; seq <= count; ++seq) {
    int item = producer * 1'000'000 + seq;
    if (style == Style::kBlocking) {
      ASSERT_EQ(st.core.send_blocking(item, nullptr, fire, direct), BlockingResult::kDone);
      st.check();
      continue;
    }
    if (style == Style::kTimedBlocking) {
      for (;;) {
        Deadline dl = Deadline::after(rng() % 4 == 0 ? 0.0 : 0.0005);
        BlockingResult r = st.core.send_blocking(item, &dl, fire, direct);
        st.check();
        if (r == BlockingResult::kDone) break;
        ASSERT_EQ(r, BlockingResult::kTimedOut);
      }
      continue;
    }
    for (;;) {  // an async sender: try, else register as a putter and wait for a slot
      Fx fx;
      SendResult r = st.core.try_send(item, fx);
      st.fire(fx);
      if (r == SendResult::kTaken) break;
      ASSERT_EQ(r, SendResult::kNoRoom);
      int loop = 1, fut = id;
      PutterResult p = st.core.register_putter(loop, fut);
      st.check();
      if (p == PutterResult::kRoom) continue;
      ASSERT_EQ(p, PutterResult::kRegistered);
      if (rng() % 3 == 0) {  // cancelled
        Core::Waiter removed;
        Fx u;
        bool found = st.core.unregister_putter(is(id), removed, u);
        st.fire(u);
        if (found) continue;
        // Granted already: the slot went back (and on) with the unregister; the wake still comes.
        ASSERT_EQ(st.await(id).first, Kind::kGrant);
        continue;
      }
      ASSERT_EQ(st.await(id).first, Kind::kGrant);
      Fx c;
      ASSERT_TRUE(st.core.claim_put(item, c));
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
      int out = 0;
      BlockingResult r;
      if (style == Style::kBlocking) {
        r = st.core.recv_blocking(out, nullptr, fire, direct);
      } else {
        Deadline dl = Deadline::after(rng() % 4 == 0 ? 0.0 : 0.0005);
        r = st.core.recv_blocking(out, &dl, fire, direct);
      }
      st.check();
      if (r == BlockingResult::kClosed) return;
      if (r == BlockingResult::kDone) got.push_back(out);
      continue;
    }
    Fx fx;
    int out = 0;
    RecvResult r = st.core.try_recv(out, fx);
    st.fire(fx);
    if (r == RecvResult::kClosed) return;
    if (r == RecvResult::kItem) {
      got.push_back(out);
      continue;
    }
    int loop = 2, fut = id, token = id;
    if (style == Style::kSelect) {
      if (!st.core.register_select_watcher(loop, fut, token)) continue;  // an item came, or closed
      if (rng() % 4 == 0) {
        Core::Waiter removed;
        if (st.core.unregister_select_watcher(is(id), removed)) continue;
      }
      auto [kind, item] = st.await(id);
      EXPECT_EQ(kind, Kind::kSelect);
      // Told only: the item may already be gone to another receiver.
      continue;
    }
    Fx g;
    r = st.core.register_getter(loop, fut, out, g);
    st.fire(g);
    if (r == RecvResult::kItem) {
      got.push_back(out);
      continue;
    }
    if (r == RecvResult::kClosed) return;
    if (rng() % 3 == 0) {  // cancelled
      Core::Waiter removed;
      Fx u;
      bool found = st.core.unregister_getter(is(id), removed, u);
      st.fire(u);
      if (found) continue;
    }
    auto [kind, item] = st.await(id);  // an item handed off, or the close
    if (kind == Kind::kClosed) return;
    EXPECT_EQ(kind, Kind::kItem);
    got.push_back(item);
  }
}

struct StressCase {
  const char* name;
  std::uint64_t maxsize;
  std::vector<Style> producers, consumers;
};

class ChannelStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(ChannelStress, EveryItemArrivesOnceInEachProducersOrder) {
  const StressCase& sc = GetParam();
  const int per_producer = 3000;
  int np = static_cast<int>(sc.producers.size()), nc = static_cast<int>(sc.consumers.size());
  Stress st(sc.maxsize, np + nc);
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
      EXPECT_GT(seq, last[producer]) << "order of producer " << producer;
      last[producer] = seq;
    }
  }
  for (int v : rest) ++count[v];
  EXPECT_EQ(count.size(), static_cast<std::size_t>(np * per_producer));
  for (auto& [v, n] : count) ASSERT_EQ(n, 1) << v;
  EXPECT_EQ(st.core.blocked(), 0u);
  EXPECT_EQ(st.core.reserved(), 0u);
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
                   {S::kSelect, S::kAsync, S::kTimedBlocking}}),
    [](const ::testing::TestParamInfo<StressCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm
