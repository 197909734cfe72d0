// The blocked-thread side of the channel core: blocking receives and sends from std::threads, the wake rule,
// the core as the build with the interpreter lock makes it (a std::mutex standing in for that lock), and a
// receiver lingering for a blocked sender.
#include "channel/core.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "channel_test_support.hpp"

namespace qm::channel_test {
namespace {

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

// ---- watched calls: a thread that must see signals while it waits ----

// The signals of a watched call as the test drives them: slices of `slice_len`, and handlers that ask the call
// to end once `raise` is set. Counts how often the call asked.
struct Handlers {
  std::chrono::nanoseconds slice_len = std::chrono::milliseconds(1);
  std::atomic<bool> raise{false};
  std::atomic<int> asked{0};

  std::chrono::nanoseconds slice() const noexcept { return slice_len; }
  bool raised() noexcept {
    asked.fetch_add(1);
    return raise.load();
  }
};

// True once `pred` holds, false after a bound far beyond any wake-up: a hang shows as a failure.
template <class Pred>
bool eventually(Pred&& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// A blocking call of `c` on a thread of its own. join() waits for it in bounded time; past the bound a close lets
// it out and the test fails.
class CallThread {
 public:
  template <class Call>
  CallThread(Core& c, Call call) : c_(c), thread_([this, call] {
    result_ = call();
    done_ = true;
  }) {}
  ~CallThread() { join(); }
  BlockingResult join() {
    if (!thread_.joinable()) return result_;
    if (!eventually([&] { return done_.load(); })) {
      ADD_FAILURE() << "the blocking call did not end";
      Fx fx;
      c_.close(fx);
      c_.notify_blocked(fx);
    }
    thread_.join();
    return result_;
  }

 private:
  Core& c_;
  BlockingResult result_ = BlockingResult::kDone;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A receive of an empty channel or a send into a full one, untimed or with a deadline far away.
class WatchedCall : public testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    std::tie(sender, timed) = GetParam();
    if (sender) {
      ASSERT_TRUE(send_ok(c, 1));
      value = 2;
    }
  }
  BlockingResult call() {
    Deadline dl = Deadline::after(600.0);
    const Deadline* d = timed ? &dl : nullptr;
    return sender ? c.send_blocking(value, d, firer(c), direct, h) : c.recv_blocking(value, d, firer(c), direct, h);
  }
  // The item comes (7), or the room (the first item is received), and the call is told.
  void let_on() {
    Fx fx;
    if (sender) {
      EXPECT_EQ(c.try_recv(fx).item, std::optional<int>(1));
    } else {
      send(c, 7, fx);
    }
    c.notify_blocked(fx);
  }
  bool sender = false, timed = false;
  Core c{1};
  Handlers h;
  std::optional<int> value;
};

// A handler that raises ends the call at the end of a slice of its sleep (until then it asks after each one),
// having taken or placed nothing, and counted no more.
TEST_P(WatchedCall, EndsWhenAHandlerRaises) {
  CallThread t(c, [this] { return call(); });
  EXPECT_TRUE(eventually([&] { return h.asked.load() >= 3; }));  // before it slept, then after slices
  EXPECT_EQ(c.blocked(), 1u);
  h.raise = true;
  EXPECT_EQ(t.join(), BlockingResult::kInterrupted);
  EXPECT_EQ(c.blocked(), 0u);
  if (sender) {
    EXPECT_EQ(value, std::optional<int>(2));  // given back
    EXPECT_EQ(c.qsize(), 1u);
  } else {
    EXPECT_FALSE(value.has_value());
  }
  Fx after;  // a change that would let a counted thread on
  if (sender) {
    c.try_recv(after);
  } else {
    send(c, 3, after);
  }
  EXPECT_FALSE(after.notifies());
}

// Handlers that do not raise leave the call waiting, and it completes when the item or the room comes.
TEST_P(WatchedCall, GoesOnWhenNoHandlerRaises) {
  CallThread t(c, [this] { return call(); });
  EXPECT_TRUE(eventually([&] { return h.asked.load() >= 3; }));
  let_on();
  EXPECT_EQ(t.join(), BlockingResult::kDone);
  if (sender) {
    EXPECT_EQ(recv(c), 2);
  } else {
    EXPECT_EQ(value, std::optional<int>(7));
  }
  EXPECT_EQ(c.blocked(), 0u);
}

// A signal that comes with the item or the room goes first: the call ends, and what came stays.
TEST_P(WatchedCall, AHandlerThatRaisesAsTheItemComesGoesFirst) {
  h.slice_len = std::chrono::seconds(600);  // only the wake-up makes it ask
  CallThread t(c, [this] { return call(); });
  EXPECT_TRUE(eventually([&] { return h.asked.load() >= 1 && c.blocked() == 1; }));
  h.raise = true;
  let_on();
  EXPECT_EQ(t.join(), BlockingResult::kInterrupted);
  if (sender) {
    EXPECT_EQ(value, std::optional<int>(2));
    EXPECT_TRUE(c.empty());
  } else {
    EXPECT_FALSE(value.has_value());
    EXPECT_EQ(recv(c), 7);
  }
  EXPECT_EQ(c.blocked(), 0u);
}

std::string watched_name(const testing::TestParamInfo<std::tuple<bool, bool>>& info) {
  return std::string(std::get<0>(info.param) ? "Send" : "Recv") + (std::get<1>(info.param) ? "Timed" : "Untimed");
}

INSTANTIATE_TEST_SUITE_P(Calls, WatchedCall, testing::Combine(testing::Bool(), testing::Bool()), watched_name);

// Slices do not move the deadline: the call ends at it, whether its slices are shorter or longer than the wait.
TEST(ChannelBlocking, AWatchedTimedCallEndsAtItsDeadline) {
  for (std::chrono::nanoseconds slice : {std::chrono::nanoseconds(std::chrono::milliseconds(1)),
                                         std::chrono::nanoseconds(std::chrono::seconds(600))}) {
    Core c(0);
    Handlers h;
    h.slice_len = slice;
    const auto start = std::chrono::steady_clock::now();
    Deadline dl = Deadline::after(0.05);
    std::optional<int> out;
    EXPECT_EQ(c.recv_blocking(out, &dl, firer(c), direct, h), BlockingResult::kTimedOut);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(49));
    EXPECT_LT(elapsed, std::chrono::seconds(60));
    EXPECT_GE(h.asked.load(), 2);  // before it slept, and after
    EXPECT_EQ(c.blocked(), 0u);
  }
}

// A call without a slice is not watched: it never asks, whatever the handlers would say.
TEST(ChannelBlocking, AnUnwatchedCallNeverAsks) {
  Core c(0);
  Handlers h;
  h.slice_len = std::chrono::nanoseconds(0);
  h.raise = true;
  Deadline dl = Deadline::after(0.02);
  std::optional<int> out;
  EXPECT_EQ(c.recv_blocking(out, &dl, firer(c), direct, h), BlockingResult::kTimedOut);
  EXPECT_EQ(h.asked.load(), 0);
}

// A watched receiver woken for the one item and then ended by a handler passes the wake-up on: the other blocked
// receiver gets the item. (One wake per item: a wake kept by the one that left would leave it asleep.)
TEST(ChannelBlocking, AnEndedReceiverPassesItsWakeOn) {
  Core c(0);
  Handlers h;
  h.slice_len = std::chrono::seconds(600);
  std::optional<int> lost, got;
  CallThread watched(c, [&] { return c.recv_blocking(lost, nullptr, firer(c), direct, h); });
  EXPECT_TRUE(eventually([&] { return h.asked.load() >= 1 && c.blocked() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // asleep first, so woken first
  CallThread other(c, [&] { return c.recv_blocking(got, nullptr, firer(c), direct); });
  EXPECT_TRUE(eventually([&] { return c.blocked() == 2; }));
  h.raise = true;
  Fx fx;
  send(c, 7, fx);
  EXPECT_EQ(fx.wake_receivers, 1u);
  c.notify_blocked(fx);
  EXPECT_EQ(other.join(), BlockingResult::kDone);
  EXPECT_EQ(got, std::optional<int>(7));
  Fx end;  // lets the watched one out, if the other was woken first
  c.close(end);
  c.notify_blocked(end);
  EXPECT_EQ(watched.join(), BlockingResult::kInterrupted);
  EXPECT_FALSE(lost.has_value());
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

// As AnEndedReceiverPassesItsWakeOn, where one wake at a time is on its way: the one that leaves passes it on.
TEST(ChannelSerial, AnEndedReceiverPassesItsWakeOn) {
  SerialCore c(0);
  Handlers h;
  h.slice_len = std::chrono::seconds(600);
  std::atomic<bool> other_done{false};
  BlockingResult watched_result = BlockingResult::kDone, other_result = BlockingResult::kTimedOut;
  std::optional<int> lost, got;
  std::thread watched([&] {
    BigLock held;
    watched_result = c.recv_blocking(lost, nullptr, firer(c), let_big_lock_go, h);
  });
  EXPECT_TRUE(eventually([&] { return h.asked.load() >= 1 && blocked_of(c) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // asleep first, so woken first
  std::thread other([&] {
    BigLock held;
    other_result = c.recv_blocking(got, nullptr, firer(c), let_big_lock_go);
    other_done = true;
  });
  EXPECT_TRUE(eventually([&] { return blocked_of(c) == 2; }));
  h.raise = true;
  {
    BigLock held;
    SerialCore::Effects fx;
    ASSERT_EQ(c.try_send(7, fx).status, SendResult::kTaken);
    EXPECT_EQ(fx.wake_receivers, 1u);
    c.notify_blocked(fx);
  }
  EXPECT_TRUE(eventually([&] { return other_done.load(); }));
  {  // lets out whoever still waits: the watched one if the other was woken first, else the other (a failure)
    BigLock held;
    SerialCore::Effects fx;
    c.close(fx);
    c.notify_blocked(fx);
  }
  watched.join();
  other.join();
  EXPECT_EQ(other_result, BlockingResult::kDone);
  EXPECT_EQ(got, std::optional<int>(7));
  EXPECT_EQ(watched_result, BlockingResult::kInterrupted);
  EXPECT_FALSE(lost.has_value());
}

// Under the big lock, senders wait while an item is queued for a blocked receiver, whose take lets them on. A
// receiver that a handler ends before its take lets them on as it leaves.
TEST(ChannelSerial, AnEndedReceiverLetsOnTheSendersHeldBackForIt) {
  SerialCore c(2);
  Handlers h;
  h.slice_len = std::chrono::seconds(600);
  std::mutex m;
  std::condition_variable cv;
  bool woken = false, go = false;
  auto held_once_woken = [&](auto&& fn) {  // outside the big lock, until the test lets it go on
    let_big_lock_go([&] {
      fn();
      std::unique_lock lock(m);
      woken = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
    });
  };
  BlockingResult received = BlockingResult::kDone, sent = BlockingResult::kTimedOut;
  std::atomic<bool> sender_done{false};
  std::thread receiver([&] {
    BigLock held;
    std::optional<int> out;
    received = c.recv_blocking(out, nullptr, firer(c), held_once_woken, h);
  });
  EXPECT_TRUE(eventually([&] { return h.asked.load() >= 1 && blocked_of(c) == 1; }));
  {
    BigLock held;
    for (int item : {1, 2}) {  // the first wakes the receiver, which is held before its take; now full
      SerialCore::Effects fx;
      ASSERT_EQ(c.try_send(int(item), fx).status, SendResult::kTaken);
      c.notify_blocked(fx);
    }
  }
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return woken; }));
  }
  std::thread sender([&] {
    BigLock held;
    std::optional<int> item = 3;
    sent = c.send_blocking(item, nullptr, firer(c), let_big_lock_go);
    sender_done = true;
  });
  EXPECT_TRUE(eventually([&] { return blocked_of(c) == 2; }));
  {
    BigLock held;
    SerialCore::Effects fx;
    ASSERT_EQ(c.try_recv(fx).item, std::optional<int>(1));
    EXPECT_EQ(fx.wake_senders, 0u);  // held back: an item is queued for the blocked receiver
    c.notify_blocked(fx);
  }
  h.raise = true;
  {
    std::lock_guard lock(m);
    go = true;
    cv.notify_all();
  }
  receiver.join();
  EXPECT_EQ(received, BlockingResult::kInterrupted);
  EXPECT_TRUE(eventually([&] { return sender_done.load(); }));
  if (!sender_done) {  // let it out
    BigLock held;
    SerialCore::Effects fx;
    c.close(fx);
    c.notify_blocked(fx);
  }
  sender.join();
  EXPECT_EQ(sent, BlockingResult::kDone);
  BigLock held;
  for (int expected : {2, 3}) {
    SerialCore::Effects fx;
    EXPECT_EQ(c.try_recv(fx).item, std::optional<int>(expected));
  }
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
    EXPECT_EQ(c.linger_for_sender(kLongLinger, lf, let_big_lock_go).item, std::optional<int>(2));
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
  EXPECT_FALSE(c.linger_for_sender(kLongLinger, fx, [&](auto&& fn) { let_go = true; fn(); }).item.has_value());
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
    auto letting_go = [&](auto&& fn) { let_go = true; fn(); };
    EXPECT_FALSE(c.linger_for_sender(std::chrono::milliseconds(2), fx, letting_go).item.has_value());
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
  EXPECT_FALSE(c.linger_for_sender(kLongLinger, fx, closing).item.has_value());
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
  std::optional<int> first = c.linger_for_sender(kLongLinger, lf, let_big_lock_go).item;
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
        item = c.linger_for_sender(kLongLinger, lf, let_big_lock_go).item;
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

}  // namespace
}  // namespace qm::channel_test
