// The MPMC queue and the worker pool's core, driven from many std::threads without Python.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <cstdlib>
#include <new>

#include "metrics/core.hpp"
#include "pool/core.hpp"
#include "module/sync.hpp"
#include "pool/queue.hpp"

#include "test_allocator.hpp"

namespace qm {
namespace {

using C = MetricsCore::Counter;

// A move-only task that counts live instances, so that a lost, duplicated or leaked task shows.
struct Task {
  static inline std::atomic<long> live{0};
  std::uint64_t id = 0;
  bool owns = false;

  explicit Task(std::uint64_t id) : id(id), owns(true) { live.fetch_add(1); }
  Task(Task&& o) noexcept : id(o.id), owns(std::exchange(o.owns, false)) {}
  Task& operator=(Task&& o) noexcept {
    if (owns) live.fetch_sub(1);
    id = o.id;
    owns = std::exchange(o.owns, false);
    return *this;
  }
  ~Task() {
    if (owns) live.fetch_sub(1);
  }
};

using Metrics = std::shared_ptr<MetricsCore>;
using Pool = PoolCore<Task, Metrics>;

class LiveTasks : public ::testing::Test {
 protected:
  void SetUp() override { Task::live = 0; }
  void TearDown() override { EXPECT_EQ(Task::live.load(), 0) << "a task leaked or was destroyed twice"; }
};

std::uint64_t pop_id(Pool& p, std::uint64_t index) {
  auto r = p.pop_work(index);
  EXPECT_TRUE(r.task.has_value()) << "worker " << index;
  EXPECT_FALSE(r.drained);
  return r.task ? r.task->id : ~std::uint64_t{0};
}

// ---- the queue ---------------------------------------------------------------------------------------------

using QueueTest = LiveTasks;

TEST_F(QueueTest, FifoWithExactLength) {
  auto [tx, rx] = make_queue<Task>();
  for (std::uint64_t i = 0; i < 100; ++i) {
    Task t(i);
    ASSERT_EQ(tx.try_send(t), QueueSendResult::kSent);
    EXPECT_FALSE(t.owns);
    EXPECT_EQ(rx.len(), i + 1);
  }
  for (std::uint64_t i = 0; i < 40; ++i) EXPECT_EQ(rx.try_recv()->id, i);
  std::vector<std::uint64_t> got;
  EXPECT_EQ(rx.try_recv_many(25, [&](Task&& t) { got.push_back(t.id); }), 25u);
  for (std::uint64_t i = 0; i < 25; ++i) EXPECT_EQ(got[i], 40 + i);
  EXPECT_EQ(rx.len(), 35u);
  EXPECT_EQ(rx.try_recv_many(1000, [](Task&&) {}), 35u);
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_EQ(rx.len(), 0u);
}

TEST_F(QueueTest, BoundRefusesWithoutTakingTheItem) {
  auto [tx, rx] = make_queue<Task>(3);
  for (std::uint64_t i = 0; i < 3; ++i) {
    Task t(i);
    ASSERT_EQ(tx.try_send(t), QueueSendResult::kSent);
  }
  Task extra(9);
  EXPECT_EQ(tx.try_send(extra), QueueSendResult::kFull);
  EXPECT_TRUE(extra.owns);
  EXPECT_EQ(rx.try_recv()->id, 0u);
  EXPECT_EQ(tx.try_send(extra), QueueSendResult::kSent);
  EXPECT_EQ(rx.len(), 3u);
}

TEST_F(QueueTest, DisconnectsWhenTheLastSenderGoesAndKeepsItsItems) {
  auto [tx, rx] = make_queue<Task>();
  auto second = std::make_unique<QueueSender<Task>>(tx);
  {
    Task t(1);
    ASSERT_EQ(second->try_send(t), QueueSendResult::kSent);
  }
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_disconnected());  // a copy still sends
  second.reset();
  EXPECT_TRUE(rx.is_disconnected());
  EXPECT_EQ(rx.len(), 1u);
  EXPECT_EQ(rx.try_recv()->id, 1u);
}

TEST_F(QueueTest, RingGrowsAroundItsWrapPoint) {
  RingQueue<Task> ring;
  std::uint64_t next_in = 0, next_out = 0;
  for (int round = 0; round < 50; ++round) {  // keep head moving while the ring grows
    for (int i = 0; i < round + 3; ++i) ring.push_back(Task(next_in++));
    for (int i = 0; i < round; ++i) ASSERT_EQ(ring.pop_front().id, next_out++);
  }
  EXPECT_EQ(ring.size(), next_in - next_out);
  while (ring.size() > 0) ASSERT_EQ(ring.pop_front().id, next_out++);
}

// Producers send tagged items while consumers take them singly and in batches and the senders go away:
// every item arrives exactly once, each producer's items in order, and the queue ends disconnected and empty.
TEST_F(QueueTest, StressManyProducersAndConsumers) {
  constexpr unsigned kProducers = 6, kConsumers = 6;
  constexpr std::uint64_t kPerProducer = 20'000;
  auto [tx, rx] = make_queue<Task>(512);
  std::vector<std::unique_ptr<QueueSender<Task>>> senders;
  for (unsigned p = 0; p < kProducers; ++p) senders.push_back(std::make_unique<QueueSender<Task>>(tx));
  { auto first = std::move(tx); }
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::barrier start(kProducers + kConsumers);
  std::vector<std::thread> threads;
  for (unsigned p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      start.arrive_and_wait();
      for (std::uint64_t i = 0; i < kPerProducer;) {
        Task t(p * kPerProducer + i);
        QueueSendResult r = senders[p]->try_send(t);
        ASSERT_NE(r, QueueSendResult::kDisconnected);
        if (r == QueueSendResult::kSent) {
          ++i;
        } else {
          std::this_thread::yield();
        }
      }
      senders[p].reset();
    });
  }
  for (unsigned c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c, &rx = rx] {
      std::vector<std::uint64_t> last(kProducers, 0);  // last sequence + 1 seen from each producer
      auto take = [&](const Task& t) {
        const std::uint64_t p = t.id / kPerProducer, seq = t.id % kPerProducer;
        EXPECT_GT(seq + 1, last[p]) << "producer order broken";
        last[p] = seq + 1;
        seen[t.id].fetch_add(1);
      };
      start.arrive_and_wait();
      for (;;) {
        std::size_t got = 0;
        if (c % 2 == 0) {
          if (auto t = rx.try_recv()) {
            take(*t);
            got = 1;
          }
        } else {
          got = rx.try_recv_many(c * 7, [&](Task&& t) { take(t); });
        }
        if (got == 0) {
          if (rx.is_disconnected() && rx.len() == 0) break;
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
  EXPECT_EQ(rx.len(), 0u);
}

// ---- the pool, one thread at a time -------------------------------------------------------------------------

using PoolTest = LiveTasks;

// What a push did: queued, or refused and why (the refused task comes back and is dropped here).
enum class Pushed { kQueued, kClosed, kIndexOutOfRange };

template <class T>
Pushed outcome(const std::optional<Refused<T>>& r) {
  if (!r) return Pushed::kQueued;
  EXPECT_TRUE(r->task.owns) << "a refused task must come back whole";
  return r->why == Refusal::kClosed ? Pushed::kClosed : Pushed::kIndexOutOfRange;
}

Pushed push_global(Pool& p, std::uint64_t id) { return outcome(p.push_global(Task(id))); }
Pushed push_local(Pool& p, std::uint64_t index, std::uint64_t id) { return outcome(p.push_local(index, Task(id))); }

TEST_F(PoolTest, GlobalQueueBeforeOwnChannel) {
  Pool p(2);
  ASSERT_EQ(push_local(p, 0, 1), Pushed::kQueued);
  ASSERT_EQ(push_global(p, 2), Pushed::kQueued);
  EXPECT_EQ(pop_id(p, 0), 2u);
  EXPECT_EQ(pop_id(p, 0), 1u);
  auto r = p.pop_work(0);
  EXPECT_FALSE(r.task || r.drained);
}

TEST_F(PoolTest, LocalQueueBeforeGlobalQueue) {
  Pool p(1);
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_EQ(push_global(p, i), Pushed::kQueued);
  EXPECT_EQ(pop_id(p, 0), 0u);  // pulls all three (3 / 1 + 1 = 4 allowed)
  ASSERT_EQ(push_global(p, 10), Pushed::kQueued);
  EXPECT_EQ(pop_id(p, 0), 1u);
  EXPECT_EQ(pop_id(p, 0), 2u);
  EXPECT_EQ(pop_id(p, 0), 10u);
}

TEST_F(PoolTest, FullChannelOverflowsIntoTheGlobalQueue) {
  Pool p(2);
  auto m = std::make_shared<MetricsCore>(2);
  p.set_metrics(m);
  for (std::uint64_t i = 0; i < 300; ++i) ASSERT_EQ(push_local(p, 0, i), Pushed::kQueued);
  EXPECT_EQ(m->get(C::kRemoteSchedule, 0), 256u);
  // Worker 1 sees only the 44 that overflowed (batches of g / 2 + 1), never worker 0's channel.
  std::vector<std::uint64_t> got;
  for (;;) {
    auto r = p.pop_work(1);
    if (!r.task) break;
    got.push_back(r.task->id);
  }
  ASSERT_EQ(got.size(), 44u);
  for (std::uint64_t i = 0; i < 44; ++i) EXPECT_EQ(got[i], 256 + i);
  for (std::uint64_t i = 0; i < 256; ++i) ASSERT_EQ(pop_id(p, 0), i);
}

struct BatchCase {
  std::uint64_t workers, queued;
  bool closed;
  std::uint64_t batch;
};

class BatchSize : public LiveTasks, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchSize, PullsAShareOfTheGlobalQueue) {
  const BatchCase c = GetParam();
  Pool p(c.workers);
  auto m = std::make_shared<MetricsCore>(c.workers);
  p.set_metrics(m);
  for (std::uint64_t i = 0; i < c.queued; ++i) ASSERT_EQ(push_global(p, i), Pushed::kQueued);
  if (c.closed) p.close();
  const std::uint64_t w = c.workers - 1;
  EXPECT_EQ(pop_id(p, w), 0u);
  EXPECT_EQ(m->get(C::kGlobalPull, w), c.batch);
  EXPECT_EQ(m->get(C::kInjectionQueueDepth, w), c.queued - c.batch);
  for (std::uint64_t i = 1; i < c.batch; ++i) ASSERT_EQ(pop_id(p, w), i);  // the rest of the batch, in order
  EXPECT_EQ(m->get(C::kGlobalPull, w), c.batch);                         // ... taken from the local queue
  EXPECT_EQ(m->get(C::kPark, w), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Pool, BatchSize,
    ::testing::Values(BatchCase{4, 100, false, 26}, BatchCase{4, 300, true, 128}, BatchCase{4, 1000, false, 128},
                      BatchCase{1, 5, false, 5}, BatchCase{2, 1, false, 1}, BatchCase{3, 2, false, 1},
                      BatchCase{8, 60, true, 60}),
    [](const auto& info) {
      const BatchCase& c = info.param;
      return "n" + std::to_string(c.workers) + "_g" + std::to_string(c.queued) + (c.closed ? "_closed" : "_open");
    });

TEST_F(PoolTest, EmptyOpenPoolParks) {
  Pool p(2);
  auto m = std::make_shared<MetricsCore>(2);
  p.set_metrics(m);
  auto r = p.pop_work(0);
  EXPECT_FALSE(r.task || r.drained);
  EXPECT_EQ(m->get(C::kPark, 0), 1u);
  EXPECT_EQ(m->get(C::kInjectionQueueDepth, 0), 0u);
  // An index beyond the workers never pulls, and parks only where the metrics have that index.
  ASSERT_EQ(push_global(p, 7), Pushed::kQueued);
  auto wide = std::make_shared<MetricsCore>(4);
  EXPECT_EQ(p.set_metrics(wide), m);
  r = p.pop_work(3);
  EXPECT_FALSE(r.task || r.drained);
  EXPECT_EQ(wide->get(C::kPark, 3), 1u);
  EXPECT_EQ(wide->get(C::kInjectionQueueDepth, 3), 1u);
  EXPECT_EQ(m->get(C::kPark, 0), 1u);  // the replaced instance gets nothing more
  EXPECT_EQ(pop_id(p, 1), 7u);
  EXPECT_EQ(wide->get(C::kGlobalPull, 1), 1u);
  EXPECT_EQ(m->get(C::kGlobalPull, 1), 0u);
}

TEST_F(PoolTest, ClosedPoolRefusesAndDrains) {
  Pool p(2);
  ASSERT_EQ(push_global(p, 1), Pushed::kQueued);
  ASSERT_EQ(push_local(p, 1, 2), Pushed::kQueued);
  EXPECT_FALSE(p.is_closed());
  EXPECT_FALSE(p.is_drained());
  p.close();
  p.close();  // a second close finds nothing to drop
  EXPECT_TRUE(p.is_closed());
  EXPECT_EQ(push_global(p, 3), Pushed::kClosed);
  EXPECT_EQ(push_local(p, 0, 3), Pushed::kClosed);
  EXPECT_EQ(push_local(p, 5, 3), Pushed::kClosed);  // closed is answered before the index range
  // Worker 0 drains what it can reach; worker 1's channel is its own.
  EXPECT_EQ(pop_id(p, 0), 1u);
  EXPECT_TRUE(p.pop_work(0).drained);
  EXPECT_FALSE(p.is_drained());
  EXPECT_EQ(pop_id(p, 1), 2u);
  auto r = p.pop_work(1);
  EXPECT_TRUE(r.drained);
  EXPECT_FALSE(r.task);
  EXPECT_TRUE(p.pop_work(9).drained);
  EXPECT_TRUE(p.is_drained());
}

// A batch pull whose local queue cannot grow fails before any task leaves the global queue and before the
// gate is taken: nothing is lost, and with two workers (a gate of one) the global queue is still reachable.
TEST_F(PoolTest, BatchPullThatCannotGrowChangesNothing) {
#ifdef QM_SANITIZED
  GTEST_SKIP() << "needs the failing operator new";
#endif
  Pool p(2);
  auto m = std::make_shared<MetricsCore>(2);
  p.set_metrics(m);
  for (std::uint64_t i = 0; i < 100; ++i) ASSERT_EQ(push_global(p, i), Pushed::kQueued);
  {
    FailingAllocations fail;
    EXPECT_THROW(p.pop_work(0), std::bad_alloc);
  }
  EXPECT_EQ(m->get(C::kGlobalPull, 0), 0u);
  EXPECT_FALSE(p.is_drained());
  // The same pull now succeeds (the gate was given back), and every task comes out once, in order.
  for (std::uint64_t i = 0; i < 100; ++i) ASSERT_EQ(pop_id(p, 0), i);
  EXPECT_EQ(m->get(C::kGlobalPull, 0), 100u);
  EXPECT_TRUE(p.is_drained());
}

TEST_F(PoolTest, OutOfRangeIndexWhileOpen) {
  Pool p(2);
  EXPECT_EQ(push_local(p, 2, 1), Pushed::kIndexOutOfRange);
  EXPECT_TRUE(p.is_drained());
}

TEST_F(PoolTest, PoolWithoutWorkers) {
  Pool p(0);
  EXPECT_EQ(push_local(p, 0, 1), Pushed::kClosed);  // no worker channels: answered as closed
  EXPECT_EQ(push_global(p, 2), Pushed::kQueued);
  auto r = p.pop_work(0);
  EXPECT_FALSE(r.task || r.drained);
  EXPECT_FALSE(p.is_drained());
  EXPECT_FALSE(p.is_closed());
  p.close();
  r = p.pop_work(0);
  EXPECT_FALSE(r.task || r.drained);  // the global queue still holds a task nobody can take
}

TEST_F(PoolTest, RefusesWorkerCountsBeyondMemoryWithoutAllocating) {
  auto make = [](std::uint64_t n) { Pool p(n); };
  EXPECT_THROW(make(std::uint64_t{1} << 57), std::bad_alloc);
  EXPECT_THROW(make(~std::uint64_t{0}), std::bad_alloc);
}

TEST_F(PoolTest, DestructionReleasesQueuedTasks) {
  auto p = std::make_unique<Pool>(3);
  for (std::uint64_t i = 0; i < 50; ++i) ASSERT_EQ(push_global(*p, i), Pushed::kQueued);
  for (std::uint64_t i = 0; i < 10; ++i) ASSERT_EQ(push_local(*p, i % 3, i), Pushed::kQueued);
  EXPECT_EQ(pop_id(*p, 0), 0u);  // leaves a batch in local queue 0
  EXPECT_EQ(Task::live.load(), 59);
  p.reset();
}

// While one worker is inside a batch pull, the gate turns the second of two workers away to its channel
// although the global queue holds tasks.
struct Trap {
  static inline std::atomic<bool> armed{false};
  static inline std::atomic<int> phase{0};  // 1: a pull is inside the move; 2: let it go on
  int v = 0;
  explicit Trap(int v) : v(v) {}
  Trap(Trap&& o) noexcept : v(o.v) {
    if (v == 1 && armed.exchange(false)) {
      phase.store(1);
      while (phase.load() != 2) std::this_thread::yield();
    }
  }
  Trap& operator=(Trap&&) = default;
};

TEST(PoolGate, AtMostHalfTheWorkersPullAtOnce) {
  PoolCore<Trap, Metrics> p(2);
  auto m = std::make_shared<MetricsCore>(2);
  p.set_metrics(m);
  for (int v : {1, 2, 3}) {
    ASSERT_FALSE(p.push_global(Trap(v)));
  }
  {
    ASSERT_FALSE(p.push_local(1, Trap(40)));
  }
  Trap::armed = true;
  std::thread puller([&] {
    auto r = p.pop_work(0);
    ASSERT_TRUE(r.task);
    EXPECT_EQ(r.task->v, 1);
  });
  while (Trap::phase.load() != 1) std::this_thread::yield();
  auto r = p.pop_work(1);  // turned away: its channel, not the global queue
  ASSERT_TRUE(r.task);
  EXPECT_EQ(r.task->v, 40);
  r = p.pop_work(1);
  EXPECT_FALSE(r.task || r.drained);
  EXPECT_EQ(m->get(C::kPark, 1), 1u);
  EXPECT_EQ(m->get(C::kGlobalPull, 1), 0u);
  Trap::phase = 2;
  puller.join();
  EXPECT_EQ(m->get(C::kGlobalPull, 0), 2u);  // 3 / 2 + 1
  r = p.pop_work(1);                         // the gate is open again
  ASSERT_TRUE(r.task);
  EXPECT_EQ(r.task->v, 3);
}

// ---- the pool under many threads ----------------------------------------------------------------------------

// Worker `w`'s loop: pops until the pool answers drained (only ever once closed), counting each task it gets.
void drain_as_worker(Pool& p, unsigned w, std::vector<std::atomic<int>>& popped) {
  for (;;) {
    auto r = p.pop_work(w);
    if (r.task) {
      popped[r.task->id].fetch_add(1);
    } else if (r.drained) {
      ASSERT_TRUE(p.is_closed());
      return;
    } else {
      std::this_thread::yield();
    }
  }
}

// Producers push to the global queue and to worker channels while workers pop and one thread closes the pool
// mid-stream: every accepted task is popped exactly once, refused ones never, and every worker ends drained.
TEST_F(PoolTest, StressNoTaskLostAcrossClose) {
  constexpr unsigned kWorkers = 6, kProducers = 4;
  constexpr std::uint64_t kPerProducer = 30'000;
  Pool p(kWorkers);
  auto m = std::make_shared<MetricsCore>(kWorkers);
  p.set_metrics(m);
  std::vector<std::atomic<int>> accepted(kProducers * kPerProducer), popped(kProducers * kPerProducer);
  std::atomic<std::uint64_t> pushes{0};
  std::barrier start(kWorkers + kProducers + 1);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      drain_as_worker(p, w, popped);
    });
  }
  for (unsigned q = 0; q < kProducers; ++q) {
    threads.emplace_back([&, q] {
      std::mt19937 rng(q);
      start.arrive_and_wait();
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        const std::uint64_t id = q * kPerProducer + i;
        const unsigned choice = rng() % 4;
        const Pushed r = choice == 0 ? push_global(p, id) : push_local(p, rng() % (kWorkers + 1), id);
        if (r == Pushed::kQueued) accepted[id].store(1);
        pushes.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    while (pushes.load() < kProducers * kPerProducer / 2) std::this_thread::yield();
    p.close();
  });
  for (auto& t : threads) t.join();
  std::uint64_t n_accepted = 0;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    ASSERT_EQ(popped[i].load(), accepted[i].load()) << "task " << i;
    n_accepted += accepted[i].load();
  }
  EXPECT_GT(n_accepted, 0u);
  EXPECT_TRUE(p.is_drained());
  std::uint64_t pulls = 0;
  for (unsigned w = 0; w < kWorkers; ++w) pulls += m->get(C::kGlobalPull, w);
  EXPECT_LE(pulls, n_accepted);
}

// Many workers contend for the gate and the global queue while one producer fills it: every task once.
TEST_F(PoolTest, StressGateAndBatches) {
  constexpr unsigned kWorkers = 8;
  constexpr std::uint64_t kTasks = 100'000;
  Pool p(kWorkers);
  std::vector<std::atomic<int>> popped(kTasks);
  std::barrier start(kWorkers + 1);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      drain_as_worker(p, w, popped);
    });
  }
  start.arrive_and_wait();
  for (std::uint64_t i = 0; i < kTasks; ++i) ASSERT_EQ(push_global(p, i), Pushed::kQueued);
  p.close();
  for (auto& t : threads) t.join();
  for (std::uint64_t i = 0; i < kTasks; ++i) ASSERT_EQ(popped[i].load(), 1) << "task " << i;
  EXPECT_TRUE(p.is_drained());
}

}  // namespace
}  // namespace qm
