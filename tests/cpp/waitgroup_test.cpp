// The wait group's state: the counter's bounds and errors, release to zero, registration and removal by
// tables of sequences, the lifetime of registered pairs, and many threads counting while waiters come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "waitgroup/core.hpp"

namespace qm {
namespace {

struct Pair {
  int first = 0;
  int fut = 0;  // the identity that removal matches
  Pair(int a, int f) : first(a), fut(f) {}
  Pair(Pair&& o) noexcept : first(o.first), fut(std::exchange(o.fut, -1)) {}
  Pair& operator=(Pair&& o) noexcept {
    first = o.first;
    fut = std::exchange(o.fut, -1);
    return *this;
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

using Core = WaitGroupCore<Pair>;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxI = std::numeric_limits<std::int64_t>::max();
// The room of a caller that has no list yet: a number no count reaches.
constexpr std::size_t kNoList = std::numeric_limits<std::size_t>::max();

std::string render(Core::Release& r) {
  switch (r.error) {
    case WaitGroupError::kAddOverflow: return "overflow";
    case WaitGroupError::kAddNegative: return "negative";
    case WaitGroupError::kDoneNegative: return "too many done";
    case WaitGroupError::kNone: break;
  }
  if (!r.reached_zero) {
    EXPECT_TRUE(r.waiters.empty());
    return "none";
  }
  std::string s = "[";
  for (const Pair& p : r.waiters) s += (s.size() > 1 ? "," : "") + std::to_string(p.fut);
  return s + "]";
}

// add() and done() as the binding calls them: with no room first, then with room for the pairs that reaching
// zero would release, until they commit.
template <class Call>
auto with_room(Call&& call) {
  std::size_t room = kNoList;
  for (;;) {
    auto r = call(room);
    if (r.committed) return r;
    room = r.due;
  }
}
template <class P>
WaitGroupRelease<P> add(WaitGroupCore<P>& core, std::int64_t delta) {
  return with_room([&](std::size_t room) { return core.add(delta, room); });
}
template <class P>
WaitGroupRelease<P> done(WaitGroupCore<P>& core) {
  return with_room([&](std::size_t room) { return core.done(room); });
}

enum class Op { Add, Done, Reg, Unreg };

struct Step {
  Op op;
  std::int64_t arg;    // delta, or the future
  const char* expect;  // "T"/"F", "none", "[futures]", or the error
  const char* state = nullptr;  // "counter/waiters" after the step, when given
};

std::string run(Core& core, const Step& s) {
  switch (s.op) {
    case Op::Add: {
      auto r = add(core, s.arg);
      return render(r);
    }
    case Op::Done: {
      auto r = done(core);
      return render(r);
    }
    case Op::Reg: {
      Pair p(0, static_cast<int>(s.arg));
      return core.register_waiter(std::move(p)) ? "T" : "F";
    }
    case Op::Unreg: {
      auto removed = core.unregister_waiter([f = s.arg](const Pair& p) { return p.fut == f; });
      return removed.empty() ? "F" : "T";
    }
  }
  return "?";
}

struct Case {
  const char* name;
  std::vector<Step> steps;
};

using O = Op;
const Case kCases[] = {
    {"zero_counter_registers_nobody", {{O::Reg, 1, "T", "0/0"}, {O::Done, 0, "too many done", "0/0"}}},
    {"second_done_releases_the_waiter",
     {{O::Add, 2, "none"}, {O::Reg, 1, "F", "2/1"}, {O::Done, 0, "none", "1/1"}, {O::Done, 0, "[1]", "0/0"}}},
    {"reaching_zero_with_nobody_registered_is_an_empty_release",
     {{O::Add, 1, "none"}, {O::Done, 0, "[]", "0/0"}, {O::Add, 0, "none", "0/0"}}},
    {"negative_add_releases_in_registration_order",
     {{O::Add, 3, "none"},
      {O::Reg, 1, "F"},
      {O::Reg, 2, "F"},
      {O::Add, -4, "negative", "3/2"},
      {O::Add, -3, "[1,2]", "0/0"},
      {O::Add, 3, "none"},
      {O::Add, -3, "[]"}}},
    {"counter_reaches_its_top_and_no_further",
     {{O::Add, kMaxI, "none"},
      {O::Add, kMaxI, "none"},
      {O::Add, 1, "none", "18446744073709551615/0"},
      {O::Add, 1, "overflow", "18446744073709551615/0"},
      {O::Add, 0, "none"},
      {O::Add, kMaxI, "overflow"},
      {O::Add, kMin, "none", "9223372036854775807/0"}}},
    {"most_negative_delta_empties_two_to_the_63",
     {{O::Add, kMaxI, "none"},
      {O::Add, 1, "none", "9223372036854775808/0"},
      {O::Reg, 5, "F"},
      {O::Add, kMin, "[5]", "0/0"}}},
    {"most_negative_delta_on_a_smaller_counter_is_refused",
     {{O::Add, kMaxI, "none"}, {O::Add, kMin, "negative", "9223372036854775807/0"}}},
    {"same_future_twice_removed_at_once",
     {{O::Add, 1, "none"},
      {O::Reg, 1, "F"},
      {O::Reg, 2, "F"},
      {O::Reg, 1, "F", "1/3"},
      {O::Unreg, 1, "T", "1/1"},
      {O::Unreg, 1, "F"},
      {O::Done, 0, "[2]"}}},
    {"unregister_after_release_finds_nothing",
     {{O::Add, 1, "none"}, {O::Reg, 1, "F"}, {O::Done, 0, "[1]"}, {O::Unreg, 1, "F", "0/0"}}},
    {"cycles_hand_out_only_their_own_waiters",
     {{O::Add, 1, "none"},
      {O::Reg, 1, "F"},
      {O::Done, 0, "[1]"},
      {O::Reg, 2, "T"},
      {O::Add, 2, "none"},
      {O::Reg, 3, "F"},
      {O::Done, 0, "none"},
      {O::Done, 0, "[3]"},
      {O::Done, 0, "too many done", "0/0"}}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WaitGroupSequence : public ::testing::TestWithParam<Case> {};

TEST_P(WaitGroupSequence, StepByStep) {
  const Case& c = GetParam();
  Core core;
  int i = 0;
  for (const Step& s : c.steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    EXPECT_EQ(run(core, s), s.expect);
    const WaitGroupSnapshot snap = core.snapshot();
    if (s.state != nullptr) {
      EXPECT_EQ(std::to_string(snap.counter) + "/" + std::to_string(snap.waiters), s.state);
    }
    EXPECT_TRUE(snap.waiters == 0 || snap.counter > 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, WaitGroupSequence, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Reaching zero commits only when the caller has room for exactly the registered pairs; otherwise nothing
// changes, so a list of released waiters that cannot be made leaves them registered and the counter as it was.
TEST(WaitGroupCore, ReachingZeroWithoutRoomChangesNothing) {
  Core core;
  add(core, 2);
  ASSERT_FALSE(core.register_waiter(Pair(0, 1)));
  ASSERT_FALSE(core.register_waiter(Pair(0, 2)));
  auto one = core.done(kNoList);  // not reaching zero: no room needed
  ASSERT_TRUE(one.committed);
  EXPECT_FALSE(one.reached_zero);
  for (std::size_t room : {kNoList, std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    for (bool by_done : {true, false}) {
      auto r = by_done ? core.done(room) : core.add(-1, room);
      EXPECT_FALSE(r.committed);
      EXPECT_EQ(r.due, 2u);
      EXPECT_TRUE(r.waiters.empty());
      EXPECT_EQ(core.snapshot().counter, 1u);
      EXPECT_EQ(core.snapshot().waiters, 2u);
    }
  }
  EXPECT_EQ(core.add(-2, 0).error, WaitGroupError::kAddNegative);  // errors come before room
  auto r = core.done(2);
  EXPECT_TRUE(r.committed && r.reached_zero);
  EXPECT_EQ(render(r), "[1,2]");
  // Nobody registered: reaching zero needs a list all the same, an empty one.
  add(core, 1);
  EXPECT_FALSE(core.done(kNoList).committed);
  r = core.done(0);
  EXPECT_TRUE(r.committed && r.reached_zero);
}

TEST(WaitGroupCore, RemovalKeepsTheOthersInOrder) {
  Core core;
  add(core, 1);
  const int futs[] = {1, 2, 1, 3, 1, 4};
  for (int f : futs) {
    Pair p(10 * f, f);
    ASSERT_FALSE(core.register_waiter(std::move(p)));
  }
  EXPECT_EQ(core.unregister_waiter([](const Pair& p) { return p.fut == 1; }).size(), 3u);
  auto r = done(core);
  std::vector<std::pair<int, int>> got;
  for (const Pair& p : r.waiters) got.emplace_back(p.first, p.fut);
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{20, 2}, {30, 3}, {40, 4}}));
}

TEST(WaitGroupCore, EveryHeldPairIsReleasedOnce) {
  struct TokenPair {
    std::shared_ptr<int> first, fut;
  };
  auto a = std::make_shared<int>(0);
  auto f = std::make_shared<int>(1);
  {
    WaitGroupCore<TokenPair> core;
    auto zero = core.register_waiter(TokenPair{a, f});
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->fut, f);  // handed back
    add(core, 2);
    for (int i = 0; i < 5; ++i) {
      TokenPair p{a, f};
      ASSERT_FALSE(core.register_waiter(std::move(p)));
    }
    EXPECT_EQ(a.use_count(), 7);
    EXPECT_EQ(core.unregister_waiter([&](const TokenPair& p) { return p.fut == f; }).size(), 5u);
    EXPECT_EQ(a.use_count(), 2);
    for (int i = 0; i < 3; ++i) {
      TokenPair p{a, f};
      ASSERT_FALSE(core.register_waiter(std::move(p)));
    }
    {
      auto r = add(core, -1);
      EXPECT_FALSE(r.reached_zero);
      auto z = done(core);
      EXPECT_EQ(z.waiters.size(), 3u);
    }
    EXPECT_EQ(a.use_count(), 2);
    add(core, 1);
    TokenPair p{a, f};
    ASSERT_FALSE(core.register_waiter(std::move(p)));
    EXPECT_EQ(a.use_count(), 3);  // `zero` and the registered pair
  }
  EXPECT_EQ(a.use_count(), 1);  // the destroyed core released its pair
  EXPECT_EQ(f.use_count(), 1);
}

// Threads raise and lower the counter in matched pairs while others register waiters and sometimes give up.
// Every waiter that was registered is either handed out by exactly one release or removed by its own
// unregister, never both, never neither; the invariant holds after every step.
TEST(WaitGroupCore, ManyThreadsHandEveryWaiterOutExactlyOnce) {
  constexpr int kCounters = 4, kWaiters = 4, kRounds = 4000;
  Core core;
  std::vector<std::atomic<int>> handed(kWaiters * kRounds);
  std::vector<std::atomic<int>> removed(kWaiters * kRounds);
  std::atomic<bool> failed{false};
  std::barrier start(kCounters + kWaiters);
  auto check = [&] {
    auto s = core.snapshot();
    if (s.waiters > 0 && s.counter == 0) failed.store(true);
  };
  auto collect = [&](Core::Release& r) {
    if (r.error != WaitGroupError::kNone) failed.store(true);
    for (const Pair& p : r.waiters) handed[p.fut].fetch_add(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kCounters; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      start.arrive_and_wait();
      for (int k = 0; k < kRounds; ++k) {
        const std::int64_t n = 1 + rng() % 3;
        auto up = add(core, n);
        collect(up);
        check();
        for (std::int64_t i = 0; i + 1 < n; ++i) {
          auto r = done(core);
          collect(r);
          check();
        }
        auto last = rng() % 2 ? done(core) : add(core, -1);
        collect(last);
        check();
      }
    });
  }
  for (int t = 0; t < kWaiters; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      start.arrive_and_wait();
      for (int k = 0; k < kRounds; ++k) {
        const int id = t * kRounds + k;
        Pair p(t, id);
        const bool at_zero = core.register_waiter(std::move(p)).has_value();
        check();
        if (!at_zero && rng() % 3 == 0) {
          removed[id].fetch_add(static_cast<int>(
              core.unregister_waiter([id](const Pair& q) { return q.fut == id; }).size()));
          check();
        }
        if (at_zero) removed[id].fetch_add(1);  // never registered: counts as settled
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed.load());
  auto s = core.snapshot();
  EXPECT_EQ(s.counter, 0u);
  EXPECT_EQ(s.waiters, 0u);
  for (std::size_t i = 0; i < handed.size(); ++i) {
    ASSERT_EQ(handed[i].load() + removed[i].load(), 1) << "waiter " << i;
  }
}

}  // namespace
}  // namespace qm
