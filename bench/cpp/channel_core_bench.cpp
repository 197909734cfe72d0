// Items per second through one channel core shared by K producer and K consumer threads, each call made as
// the binding's blocking send and receive make it: the non-blocking attempt first, the blocking call only when
// that one must wait. No Python: what is left is the core's own cost, its locks and the cache lines that the
// threads pass between them.
//
// Between two calls each thread spends WORK nanoseconds on its own (0: none), as an interpreter does between
// them; the channel's lines then have gone to the other thread by each call, as they do under Python.
//
//   channel_core_bench [K] [ITEMS PER PRODUCER] [CAPACITY] [ROUNDS] [WORK]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "channel/core.hpp"

namespace {

using Core = qm::ChannelCore<int, int>;

// The core on a line of its own, as its Python object places it.
struct alignas(64) Placed {
  explicit Placed(std::uint64_t capacity) : core(capacity) {}
  Core core;
};

// Some nanoseconds of work on this thread's own data.
void work(int ns) {
  if (ns <= 0) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
  while (std::chrono::steady_clock::now() < end) {
  }
}

struct Inline {  // runs the detached part on this thread: there is no runtime to let go
  template <class Fn>
  void operator()(Fn&& fn) const noexcept {
    fn();
  }
};

void send(Core& ch, int v) {
  Core::Effects fx;
  auto r = ch.try_send(int{v}, fx);
  if (r.status == qm::SendResult::kTaken) return ch.notify_blocked(fx);
  std::optional<int> item = r.back;
  ch.send_blocking(item, nullptr, [&](Core::Effects& done) { ch.notify_blocked(done); }, Inline{});
}

int recv(Core& ch) {
  Core::Effects fx;
  Core::Received r = ch.try_recv(fx);
  if (r.item) {
    ch.notify_blocked(fx);
    return *r.item;
  }
  std::optional<int> item;
  ch.recv_blocking(item, nullptr, [&](Core::Effects& done) { ch.notify_blocked(done); }, Inline{});
  return *item;
}

double round_rate(int k, int n, std::uint64_t capacity, int ns) {
  auto placed = std::make_unique<Placed>(capacity);
  Core& ch = placed->core;
  std::vector<std::thread> threads;
  std::uint64_t sum = 0;
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(k));
  const auto t0 = std::chrono::steady_clock::now();
  for (int p = 0; p < k; ++p) {
    threads.emplace_back([&ch, n, ns] {
      for (int i = 0; i < n; ++i) {
        send(ch, i);
        work(ns);
      }
    });
  }
  for (int c = 0; c < k; ++c) {
    threads.emplace_back([&ch, &sums, c, n, ns] {
      std::uint64_t s = 0;
      for (int i = 0; i < n; ++i) {
        s += static_cast<std::uint64_t>(recv(ch));
        work(ns);
      }
      sums[static_cast<std::size_t>(c)] = s;
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (std::uint64_t s : sums) sum += s;
  if (sum != static_cast<std::uint64_t>(k) * (static_cast<std::uint64_t>(n) * (n - 1) / 2)) {
    std::fprintf(stderr, "lost or duplicated items\n");
    std::exit(1);
  }
  return k * static_cast<double>(n) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const int k = argc > 1 ? std::atoi(argv[1]) : 1;
  const int n = argc > 2 ? std::atoi(argv[2]) : 1'000'000;
  const std::uint64_t capacity = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 7;
  const int ns = argc > 5 ? std::atoi(argv[5]) : 0;
  std::vector<double> rates;
  for (int r = 0; r < rounds; ++r) rates.push_back(round_rate(k, n, capacity, ns));
  std::sort(rates.begin(), rates.end());
  std::printf("K=%d capacity %llu work %d ns: median %.2f M items/s (min %.2f, max %.2f) over %d rounds\n", k,
              static_cast<unsigned long long>(capacity), ns, rates[rates.size() / 2] / 1e6, rates.front() / 1e6,
              rates.back() / 1e6, rounds);
  return 0;
}
