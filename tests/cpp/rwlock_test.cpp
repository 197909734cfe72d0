// The read-write lock's state machine: admission, hand-offs and cancellation by tables of sequences, the
// lifetime of the pairs it holds, and many threads checking the invariants after every step.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rwlock/core.hpp"
#include "module/ring.hpp"

namespace qm {
namespace {

// A move-only stand-in for the (loop, future) references; `fut` is the identity that removal matches.
struct Pair {
  int loop = 0;
  int fut = 0;
  Pair(int l, int f) : loop(l), fut(f) {}
  Pair(Pair&& o) noexcept : loop(o.loop), fut(std::exchange(o.fut, -1)) {}
  Pair& operator=(Pair&& o) noexcept {
    loop = o.loop;
    fut = std::exchange(o.fut, -1);
    return *this;
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

using Core = RWMutexCore<Pair>;

template <class P>
RWAdmitted<P>& admitted_of(RWAdmitted<P>& a) {
  return a;
}
template <class P>
RWAdmitted<P>& admitted_of(RWRemoval<P>& r) {
  return r.admitted;
}

// Calls `call(room)` as the binding does: with no room first, then with room for what it says is due, until
// it commits.
template <class Call>
auto with_room(Call&& call) {
  std::size_t room = 0;
  for (;;) {
    auto r = call(room);
    if (admitted_of(r).committed) return r;
    room = admitted_of(r).due;
  }
}
template <class P>
RWAdmitted<P> release_read(RWMutexCore<P>& core) {
  return with_room([&](std::size_t room) { return core.release_read(room); });
}
template <class P>
RWAdmitted<P> release_write(RWMutexCore<P>& core) {
  return with_room([&](std::size_t room) { return core.release_write(room); });
}
template <class P, class Match>
RWRemoval<P> remove_waiter(RWMutexCore<P>& core, Match&& matches, bool is_writer) {
  return with_room([&](std::size_t room) { return core.remove_waiter(matches, is_writer, room); });
}

std::string render(Core::Admitted& a) {
  if (a.empty()) return "none";
  std::string s;
  a.for_each([&](Pair& p) { s += (s.empty() ? "" : ",") + std::to_string(p.fut); });
  return s;
}

std::string render(Core::Admitted&& a) { return render(a); }

std::string render(const RWSnapshot& s) {
  std::ostringstream o;
  o << s.readers << (s.has_writer ? ",W," : ",-,") << s.pending_writers << " rq=" << s.read_queued
    << " wq=" << s.write_queued;
  return o.str();
}

// The invariants that hold as long as every release matches a grant.
::testing::AssertionResult invariants_hold(const RWSnapshot& s) {
  if (s.pending_writers != s.write_queued) return ::testing::AssertionFailure() << "count: " << render(s);
  if (s.has_writer && s.readers > 0) return ::testing::AssertionFailure() << "both held: " << render(s);
  if (s.read_queued > 0 && !s.has_writer && s.pending_writers == 0)
    return ::testing::AssertionFailure() << "readers stranded: " << render(s);
  if (s.write_queued > 0 && !s.has_writer && s.readers == 0)
    return ::testing::AssertionFailure() << "writers stranded: " << render(s);
  return ::testing::AssertionSuccess();
}

enum class Op { TryRead, ReadOrReg, ReleaseRead, TryWrite, WriteOrReg, ReleaseWrite, RemoveReader, RemoveWriter };

struct Step {
  Op op;
  int fut;             // the future of a registering or removing step
  const char* expect;  // "T"/"F" for admissions; "none" or the admitted futures "1,2" for the rest
  const char* state = nullptr;  // the snapshot after the step, when given
};

std::string run(Core& core, const Step& s) {
  Pair pair(7, s.fut);
  auto is = [f = s.fut](const Pair& p) { return p.fut == f; };
  switch (s.op) {
    case Op::TryRead: return core.try_acquire_read() ? "T" : "F";
    case Op::TryWrite: return core.try_acquire_write() ? "T" : "F";
    case Op::ReadOrReg: return core.acquire_read_or_register(std::move(pair)) ? "T" : "F";
    case Op::WriteOrReg: return core.acquire_write_or_register(std::move(pair)) ? "T" : "F";
    case Op::ReleaseRead: {
      auto a = release_read(core);
      return render(a);
    }
    case Op::ReleaseWrite: {
      auto a = release_write(core);
      return render(a);
    }
    case Op::RemoveReader:
    case Op::RemoveWriter: {
      auto r = remove_waiter(core, is, s.op == Op::RemoveWriter);
      for (const Pair& p : r.removed) EXPECT_EQ(p.fut, s.fut);
      return render(r.admitted);
    }
  }
  return "?";
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  bool misuse = false;  // a release without a grant: the invariants need not hold
};

using O = Op;
const Case kCases[] = {
    {"new_lock_releases_nobody",
     {{O::ReleaseRead, 0, "none", "0,-,0 rq=0 wq=0"}, {O::ReleaseWrite, 0, "none", "0,-,0 rq=0 wq=0"}}},
    {"readers_share_writer_refused",
     {{O::TryRead, 0, "T"}, {O::TryRead, 0, "T"}, {O::TryWrite, 0, "F", "2,-,0 rq=0 wq=0"}}},
    {"free_lock_admits_registering_callers_at_once",
     {{O::ReadOrReg, 1, "T", "1,-,0 rq=0 wq=0"},
      {O::ReleaseRead, 0, "none"},
      {O::WriteOrReg, 2, "T", "0,W,0 rq=0 wq=0"},
      {O::TryRead, 0, "F"},
      {O::ReleaseWrite, 0, "none", "0,-,0 rq=0 wq=0"}}},
    {"queued_writer_holds_back_new_readers",
     {{O::TryRead, 0, "T"},
      {O::TryRead, 0, "T"},
      {O::WriteOrReg, 1, "F", "2,-,1 rq=0 wq=1"},
      {O::TryRead, 0, "F"},
      {O::ReadOrReg, 2, "F"},
      {O::ReleaseRead, 0, "none"},
      {O::ReleaseRead, 0, "1", "0,W,0 rq=1 wq=0"},
      {O::ReleaseWrite, 0, "2", "1,-,0 rq=0 wq=0"}}},
    {"writers_first_then_all_readers",
     {{O::TryWrite, 0, "T"},
      {O::WriteOrReg, 1, "F"},
      {O::ReadOrReg, 2, "F"},
      {O::WriteOrReg, 3, "F"},
      {O::ReadOrReg, 4, "F", "0,W,2 rq=2 wq=2"},
      {O::ReleaseWrite, 0, "1", "0,W,1 rq=2 wq=1"},
      {O::ReleaseWrite, 0, "3", "0,W,0 rq=2 wq=0"},
      {O::ReleaseWrite, 0, "2,4", "2,-,0 rq=0 wq=0"}}},
    {"writer_hand_off_keeps_the_lock_held",
     {{O::TryWrite, 0, "T"},
      {O::WriteOrReg, 1, "F"},
      {O::ReleaseWrite, 0, "1", "0,W,0 rq=0 wq=0"},
      {O::TryWrite, 0, "F"},
      {O::TryRead, 0, "F"}}},
    {"writer_never_overtakes_a_queued_writer",
     {{O::TryRead, 0, "T"},
      {O::WriteOrReg, 1, "F"},
      {O::WriteOrReg, 2, "F", "1,-,2 rq=0 wq=2"},
      {O::ReleaseRead, 0, "1", "0,W,1 rq=0 wq=1"},
      {O::ReleaseWrite, 0, "2", "0,W,0 rq=0 wq=0"}}},
    {"cancelled_queued_writer_lets_queued_readers_join",
     {{O::TryRead, 0, "T"},
      {O::WriteOrReg, 1, "F"},
      {O::ReadOrReg, 2, "F"},
      {O::ReadOrReg, 3, "F"},
      {O::RemoveWriter, 1, "2,3", "3,-,0 rq=0 wq=0"}}},
    {"cancelled_queued_writer_while_a_writer_holds",
     {{O::TryWrite, 0, "T"},
      {O::WriteOrReg, 1, "F"},
      {O::ReadOrReg, 2, "F"},
      {O::RemoveWriter, 1, "none", "0,W,0 rq=1 wq=0"},
      {O::ReleaseWrite, 0, "2", "1,-,0 rq=0 wq=0"}}},
    {"cancelled_writer_with_another_writer_still_queued",
     {{O::TryRead, 0, "T"},
      {O::WriteOrReg, 1, "F"},
      {O::WriteOrReg, 2, "F"},
      {O::ReadOrReg, 3, "F"},
      {O::RemoveWriter, 1, "none", "1,-,1 rq=1 wq=1"},
      {O::ReleaseRead, 0, "2", "0,W,0 rq=1 wq=0"},
      {O::ReleaseWrite, 0, "3"}}},
    {"cancelled_writer_after_hand_off_acts_as_release_write",
     {{O::TryWrite, 0, "T"},
      {O::WriteOrReg, 1, "F"},
      {O::ReadOrReg, 2, "F"},
      {O::ReleaseWrite, 0, "1"},
      {O::RemoveWriter, 1, "2", "1,-,0 rq=0 wq=0"}}},
    {"cancelled_writer_after_hand_off_passes_to_next_writer",
     {{O::TryWrite, 0, "T"},
      {O::WriteOrReg, 1, "F"},
      {O::WriteOrReg, 2, "F"},
      {O::ReleaseWrite, 0, "1"},
      {O::RemoveWriter, 1, "2", "0,W,0 rq=0 wq=0"},
      {O::RemoveWriter, 2, "none", "0,-,0 rq=0 wq=0"}}},
    {"cancelled_reader_after_hand_off_acts_as_release_read",
     {{O::TryWrite, 0, "T"},
      {O::ReadOrReg, 1, "F"},
      {O::ReadOrReg, 2, "F"},
      {O::ReleaseWrite, 0, "1,2", "2,-,0 rq=0 wq=0"},
      {O::WriteOrReg, 3, "F"},
      {O::RemoveReader, 1, "none", "1,-,1 rq=0 wq=1"},
      {O::RemoveReader, 2, "3", "0,W,0 rq=0 wq=0"}}},
    {"cancelled_queued_reader_changes_no_counter",
     {{O::TryWrite, 0, "T"},
      {O::ReadOrReg, 1, "F"},
      {O::ReadOrReg, 2, "F"},
      {O::RemoveReader, 1, "none", "0,W,0 rq=1 wq=0"},
      {O::ReleaseWrite, 0, "2", "1,-,0 rq=0 wq=0"}}},
    {"same_writer_future_twice_removed_at_once",
     {{O::TryRead, 0, "T"},
      {O::WriteOrReg, 1, "F"},
      {O::ReadOrReg, 2, "F"},
      {O::WriteOrReg, 1, "F", "1,-,2 rq=1 wq=2"},
      {O::RemoveWriter, 1, "2", "2,-,0 rq=0 wq=0"}}},
    {"same_reader_future_twice_removed_at_once",
     {{O::TryWrite, 0, "T"},
      {O::ReadOrReg, 1, "F"},
      {O::ReadOrReg, 2, "F"},
      {O::ReadOrReg, 1, "F"},
      {O::RemoveReader, 1, "none", "0,W,0 rq=1 wq=0"},
      {O::ReleaseWrite, 0, "2"}}},
    {"unknown_reader_future_acts_as_release_read",
     {{O::TryRead, 0, "T"},
      {O::WriteOrReg, 1, "F"},
      {O::ReadOrReg, 2, "F"},
      {O::RemoveReader, 99, "1", "0,W,0 rq=1 wq=0"}}},
    {"unknown_writer_future_without_writer_changes_nothing",
     {{O::TryRead, 0, "T"}, {O::RemoveWriter, 99, "none", "1,-,0 rq=0 wq=0"}}},
    {"last_release_leaves_the_lock_free",
     {{O::TryWrite, 0, "T"},
      {O::ReadOrReg, 1, "F"},
      {O::ReleaseWrite, 0, "1"},
      {O::ReleaseRead, 0, "none", "0,-,0 rq=0 wq=0"},
      {O::TryWrite, 0, "T"}}},
    // Misuse is not detected: these pin down what an unmatched release does.
    {"misuse_release_read_without_readers_hands_off_queued_writer",
     {{O::TryWrite, 0, "T"}, {O::WriteOrReg, 1, "F"}, {O::ReleaseRead, 0, "1", "0,W,0 rq=0 wq=0"}},
     true},
    {"misuse_release_write_without_writer_hands_off_queued_writer",
     {{O::TryRead, 0, "T"},
      {O::WriteOrReg, 1, "F"},
      {O::ReadOrReg, 2, "F"},
      {O::ReleaseWrite, 0, "1", "1,W,0 rq=1 wq=0"}},
     true},
    {"misuse_unknown_writer_future_while_writer_holds_releases_it",
     {{O::TryWrite, 0, "T"}, {O::RemoveWriter, 99, "none", "0,-,0 rq=0 wq=0"}},
     true},
    {"misuse_release_read_on_free_lock_stays_at_zero",
     {{O::ReleaseRead, 0, "none"}, {O::ReleaseRead, 0, "none", "0,-,0 rq=0 wq=0"}, {O::TryWrite, 0, "T"}},
     true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RWMutexSequence : public ::testing::TestWithParam<Case> {};

TEST_P(RWMutexSequence, StepByStep) {
  const Case& c = GetParam();
  Core core;
  int i = 0;
  for (const Step& s : c.steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    EXPECT_EQ(run(core, s), s.expect);
    const RWSnapshot snap = core.snapshot();
    if (s.state != nullptr) {
      EXPECT_EQ(render(snap), s.state);
    }
    if (!c.misuse) {
      EXPECT_TRUE(invariants_hold(snap));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, RWMutexSequence, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RWMutexCore, GrantHandsThePairBack) {
  Core core;
  auto back = core.acquire_read_or_register(Pair(1, 5));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fut, 5);
  release_read(core);
  back = core.acquire_write_or_register(Pair(1, 6));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fut, 6);
  Pair q(2, 7);
  ASSERT_FALSE(core.acquire_read_or_register(std::move(q)));
  EXPECT_EQ(q.fut, -1);  // moved into the queue
}

// A hand-off commits only when the caller has room for exactly the pairs due; with any other room it changes
// nothing and says how many are due. So a wake list that cannot be made never leaves a ghost holder.
TEST(RWMutexCore, AHandOffWithoutRoomChangesNothing) {
  Core core;
  ASSERT_TRUE(core.try_acquire_write());
  ASSERT_FALSE(core.acquire_write_or_register(Pair(7, 1)));
  ASSERT_FALSE(core.acquire_read_or_register(Pair(7, 2)));
  ASSERT_FALSE(core.acquire_read_or_register(Pair(7, 3)));
  const RWSnapshot before = core.snapshot();
  for (std::size_t room : {std::size_t{0}, std::size_t{2}, static_cast<std::size_t>(-1)}) {
    auto a = core.release_write(room);
    EXPECT_FALSE(a.committed);
    EXPECT_EQ(a.due, 1u);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(core.snapshot(), before) << "room " << room;
  }
  auto w = core.release_write(1);  // the writer
  ASSERT_TRUE(w.committed);
  EXPECT_EQ(render(w), "1");
  // Removing the admitted writer hands the lock to both readers: room for 2 is needed.
  auto matches = [](const Pair& p) { return p.fut == 1; };
  auto r = core.remove_waiter(matches, true, 1);
  EXPECT_FALSE(r.admitted.committed);
  EXPECT_EQ(r.admitted.due, 2u);
  EXPECT_TRUE(r.removed.empty());
  EXPECT_EQ(core.snapshot(), (RWSnapshot{0, true, 0, 2, 0}));
  r = core.remove_waiter(matches, true, 2);
  EXPECT_EQ(render(r.admitted), "2,3");
  EXPECT_EQ(core.snapshot(), (RWSnapshot{2, false, 0, 0, 0}));
  // Nothing due commits whatever the room.
  auto none = core.release_read(5);
  EXPECT_TRUE(none.committed);
  EXPECT_EQ(core.snapshot(), (RWSnapshot{1, false, 0, 0, 0}));
}

TEST(RWMutexCore, HandedBackPairsAreTheRegisteredOnes) {
  Core core;
  ASSERT_TRUE(core.try_acquire_write());
  for (int i = 1; i <= 3; ++i) {
    Pair p(10 + i, i);
    ASSERT_FALSE(core.acquire_read_or_register(std::move(p)));
  }
  auto a = release_write(core);
  std::vector<std::pair<int, int>> got;
  a.for_each([&](Pair& p) { got.emplace_back(p.loop, p.fut); });
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{11, 1}, {12, 2}, {13, 3}}));
}

// Pairs holding shared tokens: every pair the core takes is given back or destroyed exactly once.
struct TokenPair {
  std::shared_ptr<int> loop;
  std::shared_ptr<int> fut;
};

TEST(RWMutexCore, EveryHeldPairIsReleasedOnceRemovedOrDestroyed) {
  auto loop = std::make_shared<int>(0);
  auto f1 = std::make_shared<int>(1);
  auto f2 = std::make_shared<int>(2);
  {
    RWMutexCore<TokenPair> core;
    ASSERT_TRUE(core.try_acquire_read());
    TokenPair w{loop, f1};
    ASSERT_FALSE(core.acquire_write_or_register(std::move(w)));
    for (int i = 0; i < 20; ++i) {  // enough to make the ring grow and wrap
      TokenPair r{loop, f2};
      ASSERT_FALSE(core.acquire_read_or_register(std::move(r)));
    }
    EXPECT_EQ(loop.use_count(), 22);
    {
      auto r = remove_waiter(core, [&](const TokenPair& p) { return p.fut == f1; }, true);
      EXPECT_EQ(r.removed.size(), 1u);
      EXPECT_EQ(r.admitted.size(), 20u);
      EXPECT_EQ(f1.use_count(), 2);  // still alive in `r`
    }
    EXPECT_EQ(f1.use_count(), 1);
    EXPECT_EQ(f2.use_count(), 1);
    for (int i = 0; i < 20; ++i) release_read(core);
    TokenPair w2{loop, f1};
    ASSERT_FALSE(core.acquire_write_or_register(std::move(w2)));
    TokenPair r2{loop, f2};
    ASSERT_FALSE(core.acquire_read_or_register(std::move(r2)));
    EXPECT_EQ(loop.use_count(), 3);
  }
  EXPECT_EQ(loop.use_count(), 1);  // destroying the core released what was queued
  EXPECT_EQ(f1.use_count(), 1);
  EXPECT_EQ(f2.use_count(), 1);
}

// Readers on other threads are admitted on shards of their own; a writer, a snapshot and a release from
// another thread still see every one of them, and a release with nothing held leaves the count at zero.
TEST(RWMutexCore, ReadersOnShardsAreCountedExactly) {
  Core core;
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) readers.emplace_back([&] { ASSERT_TRUE(core.try_acquire_read()); });
  for (auto& t : readers) t.join();
  EXPECT_EQ(core.snapshot(), (RWSnapshot{6, false, 0, 0, 0}));
  ASSERT_FALSE(core.acquire_write_or_register(Pair(7, 1)));  // the shards' readers keep it out
  EXPECT_EQ(core.snapshot(), (RWSnapshot{6, false, 1, 0, 1}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(render(release_read(core)), "none");  // released from this thread
  EXPECT_EQ(render(release_read(core)), "1");  // the last one hands the lock to the writer
  EXPECT_EQ(core.snapshot(), (RWSnapshot{0, true, 0, 0, 0}));
  EXPECT_EQ(render(release_write(core)), "none");
  std::thread([&] {
    ASSERT_TRUE(core.try_acquire_read());
    EXPECT_EQ(render(release_read(core)), "none");
    EXPECT_EQ(render(release_read(core)), "none");  // nothing held any more: stays at zero
  }).join();
  EXPECT_EQ(render(release_read(core)), "none");
  EXPECT_EQ(core.snapshot(), (RWSnapshot{0, false, 0, 0, 0}));
  EXPECT_TRUE(core.try_acquire_write());
}

// Readers admitted by a hand-off are counted off the shards, which open again once the writer has gone: their
// releases, from any thread, beside a reader on a shard, keep the count exact, and the last hands on.
TEST(RWMutexCore, ReadersHandedTheLockAreReleasedExactlyBesideReadersOnShards) {
  Core core;
  ASSERT_TRUE(core.try_acquire_write());
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(core.acquire_read_or_register(Pair(7, i)));
  EXPECT_EQ(render(release_write(core)), "0,1,2");
  std::thread([&] { ASSERT_TRUE(core.try_acquire_read()); }).join();  // on that thread's shard
  EXPECT_EQ(core.snapshot(), (RWSnapshot{4, false, 0, 0, 0}));
  for (int i = 0; i < 2; ++i) std::thread([&] { EXPECT_EQ(render(release_read(core)), "none"); }).join();
  EXPECT_EQ(render(release_read(core)), "none");
  EXPECT_EQ(core.snapshot(), (RWSnapshot{1, false, 0, 0, 0}));
  ASSERT_FALSE(core.acquire_write_or_register(Pair(7, 9)));  // the reader on its shard keeps it out
  EXPECT_EQ(render(release_read(core)), "9");  // found on the shard by the fold, and handed on
  EXPECT_EQ(core.snapshot(), (RWSnapshot{0, true, 0, 0, 0}));
}

TEST(RingQueue, KeepsOrderAcrossGrowthWrapAndExtraction) {
  RingQueue<Pair> q;
  int next = 0, front = 0;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 3; ++i) q.push_back(Pair(0, next++));
    EXPECT_EQ(q.pop_front().fut, front++);
    EXPECT_EQ(q.pop_front().fut, front++);
  }
  std::vector<Pair> odd = q.extract_if([](const Pair& p) { return p.fut % 2 == 1; });
  std::vector<int> rest;
  q.for_each([&](Pair& p) { rest.push_back(p.fut); });
  for (std::size_t i = 1; i < rest.size(); ++i) EXPECT_LT(rest[i - 1], rest[i]);
  for (std::size_t i = 1; i < odd.size(); ++i) EXPECT_LT(odd[i - 1].fut, odd[i].fut);
  EXPECT_EQ(rest.size() + odd.size(), 50u);
  for (int f : rest) EXPECT_EQ(f % 2, 0);
  RingQueue<Pair> moved(std::move(q));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(moved.size(), rest.size());
  EXPECT_TRUE(moved.extract_if([](const Pair&) { return false; }).empty());
  EXPECT_EQ(moved.size(), rest.size());
}

// Many threads share one lock. Each attempt registers its own future; an admitted waiter is told through
// its flag by whichever thread admitted it. Some waiters give up (remove_waiter) instead of waiting, at
// whatever point their hand-off has reached. Every thread checks the invariants after each step, and the
// holders themselves check mutual exclusion.
TEST(RWMutexCore, ManyThreadsKeepTheInvariantsAndStrandNobody) {
  constexpr int kThreads = 8;
  constexpr int kAttempts = 10000;
  Core core;
  std::vector<std::atomic<bool>> admitted(kThreads * kAttempts);
  std::atomic<int> readers_in{0}, writers_in{0};
  std::atomic<bool> failed{false};
  std::barrier start(kThreads);

  auto deliver = [&](Core::Admitted& a) { a.for_each([&](Pair& p) { admitted[p.fut].store(true); }); };
  auto check = [&] {
    if (!invariants_hold(core.snapshot())) failed.store(true);
  };

  auto worker = [&](int t) {
    std::mt19937 rng(t);
    start.arrive_and_wait();
    for (int k = 0; k < kAttempts && !failed.load(); ++k) {
      const int id = t * kAttempts + k;
      const bool writer = rng() % 4 == 0;
      const bool give_up = rng() % 5 == 0;
      bool held;
      if (rng() % 3 == 0) {
        held = writer ? core.try_acquire_write() : core.try_acquire_read();
      } else {
        Pair p(t, id);
        held = (writer ? core.acquire_write_or_register(std::move(p)) : core.acquire_read_or_register(std::move(p)))
                   .has_value();
        check();
        if (!held) {
          if (give_up) {
            auto r = remove_waiter(core, [id](const Pair& q) { return q.fut == id; }, writer);
            deliver(r.admitted);  // released on our behalf if we had been admitted meanwhile
            check();
            continue;
          }
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (!admitted[id].load()) {
            if (std::chrono::steady_clock::now() > deadline) {  // stranded: nobody handed the lock on
              failed.store(true);
              return;
            }
            std::this_thread::yield();
          }
          held = true;
        }
      }
      check();
      if (!held) continue;
      if (writer) {
        if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) failed.store(true);
        writers_in.fetch_sub(1);
        auto a = release_write(core);
        deliver(a);
      } else {
        readers_in.fetch_add(1);
        if (writers_in.load() != 0) failed.store(true);
        readers_in.fetch_sub(1);
        auto a = release_read(core);
        deliver(a);
      }
      check();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(render(core.snapshot()), "0,-,0 rq=0 wq=0");
}

}  // namespace
}  // namespace qm
