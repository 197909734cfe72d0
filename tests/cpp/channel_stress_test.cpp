// The channel core from many std::threads at once (blocking waits, lingering receivers and failing wakes
// included), under ThreadSanitizer too: every item arrives once, in each producer's order.
#include "channel/core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel_test_support.hpp"

namespace qm::channel_test {
namespace {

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
      std::optional<int> item = st.core.linger_for_sender(std::chrono::microseconds(200), l, direct).item;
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
}  // namespace qm::channel_test
