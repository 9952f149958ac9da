// Latency of Ping and ListActiveOperations on the system bus service with 1, 16 and 128
// concurrent callers, each on its own connection, without and with callers waiting in a polkit
// dialog that nobody answers. The waiting ones must not move the others' times.
//
// GDBus's own org.freedesktop.DBus.Peer.Ping on the same object, answered inside the bus
// library without any handler of ours, is the floor: each run reports p50 and p99 in
// microseconds, and at the end Ping's throughput and p99 are printed against the Peer.Ping run
// with as many callers. The last two cases hold 16 callers in polkit and one search stalled in
// a backend while 128 callers ping, first our Ping and then Peer.Ping beside the same stalls:
// Ping's p99 there is to stay under 2 ms and within 1.15x of Peer.Ping's. The machine's load
// average is printed with the figures, which only mean something on a quiet machine.
//
// The service runs as its own program on a private bus with the polkit mock, as in the
// integration tests.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/bus/connection.hpp"
#include "tests/harness/bus_client.hpp"
#include "tests/harness/polkit_mock.hpp"
#include "tests/harness/test_bus.hpp"
#include "tests/harness/wait.hpp"
#include "tests/system_bus/system_server.hpp"

namespace {

namespace bus = vendaro::platform::bus;
namespace tests = vendaro::tests;
using vendaro::platform::Context;
using Clock = std::chrono::steady_clock;

struct Env {
  std::unique_ptr<tests::TestBus> bus;
  std::unique_ptr<tests::PolkitMock> polkit;
  std::unique_ptr<tests::Child> server;
  std::vector<std::unique_ptr<tests::BusClient>> hanging;
  std::unique_ptr<tests::BusClient> stalled;
  int checks_seen = 0;
};
Env* env = nullptr;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Brings the number of callers waiting in a polkit dialog to n. They call as two users in
// turn: one user alone could hold no more than the daemon's per-user share of checks.
void SetHanging(size_t n) {
  if (env->hanging.size() == n) return;
  if (n < env->hanging.size()) {
    if (!env->polkit->ReleaseHangingCalls()) Die("release hanging calls");
    env->hanging.clear();
  }
  while (env->hanging.size() < n) {
    constexpr uid_t kOtherUser = 1;
    auto c = tests::BusClient::Start(*env->bus,
                                     env->hanging.size() % 2 == 0 ? tests::kNobody : kOtherUser);
    if (!c) Die(c.error().What());
    if (!(*c)->Send(tests::Main("Install"), "ss",
                    vendaro::platform::Json::array({"org.example.App", "flatpak"}))) {
      Die("send");
    }
    env->hanging.push_back(std::move(*c));
    ++env->checks_seen;
  }
  if (!tests::WaitFor([] { return env->polkit->Checks().value_or(-1) >= env->checks_seen; },
                      std::chrono::seconds(30))) {
    Die("callers did not reach polkit");
  }
}

// Starts the one search that stalls in the backend (it stays stalled for the whole run).
void StallSearch() {
  if (env->stalled) return;
  auto c = tests::BusClient::Start(*env->bus, tests::kNobody);
  if (!c) Die(c.error().What());
  if (!(*c)->Send(tests::Main("Search"), "s", vendaro::platform::Json::array({"stall"}))) {
    Die("send");
  }
  env->stalled = std::move(*c);
}

// Latencies of one run, gathered from all of its threads.
struct Run {
  std::mutex mu;
  std::vector<double> micros;
  int finished = 0;
  int64_t calls = 0;
  Clock::time_point first{Clock::time_point::max()}, last{};
};
Run run;

struct Summary {
  double per_second = 0, p50 = 0, p99 = 0;
};
// The last (the measured) run of each case without callers in polkit, by name and callers.
std::map<std::pair<std::string, int>, Summary> runs;

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  const auto at = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

struct Call {
  const char* label;
  const char* path;
  const char* interface;
  const char* member;
  const char* reply;
};

constexpr Call kPeerPing{"PeerPing", tests::kSystemPath, "org.freedesktop.DBus.Peer", "Ping", "()"};
constexpr Call kPing{"Ping", tests::kSystemPath, tests::kSystemInterface, "Ping", "(s)"};
constexpr Call kListActive{"ListActiveOperations", tests::kSystemPath, tests::kSystemInterface,
                           "ListActiveOperations", "(s)"};

// The 1, 5 and 15 minute load averages from /proc/loadavg.
std::string LoadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "unknown";
  double one = 0, five = 0, fifteen = 0;
  const bool read = std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) == 3;
  std::fclose(f);
  if (!read) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
  return text;
}

// Ping against the Peer.Ping floor, and the p99 of Ping beside the stalls.
void Report() {
  const auto find = [](const std::string& label, int callers) -> const Summary* {
    auto it = runs.find({label, callers});
    return it == runs.end() ? nullptr : &it->second;
  };
  for (int callers : {1, 16, 128}) {
    const Summary* floor = find("PeerPing", callers);
    const Summary* ping = find("Ping", callers);
    if (floor == nullptr || ping == nullptr || floor->per_second <= 0 || floor->p99 <= 0) continue;
    std::printf(
        "Ping, %d callers: p50 %.0f us, p99 %.0f us; Peer.Ping p50 %.0f us, p99 %.0f us; "
        "throughput %.2fx Peer.Ping (goal >= 0.9), p99 %.2fx (goal <= 1.15)\n",
        callers, ping->p50, ping->p99, floor->p50, floor->p99, ping->per_second / floor->per_second,
        ping->p99 / floor->p99);
  }
  if (const Summary* s = find("Ping beside stalls", 128)) {
    std::printf(
        "Ping, 128 callers beside 16 in polkit and a stalled query: p50 %.0f us, p99 %.0f us "
        "(goal < 2000 us)\n",
        s->p50, s->p99);
    if (const Summary* floor = find("PeerPing beside stalls", 128); floor && floor->p99 > 0) {
      std::printf(
          "  Peer.Ping beside the same stalls: p50 %.0f us, p99 %.0f us; Ping p99 %.2fx "
          "Peer.Ping (goal <= 1.15)\n",
          floor->p50, floor->p99, s->p99 / floor->p99);
    }
  }
  std::printf("load average (1, 5, 15 min): %s\n", LoadAverage().c_str());
}

// range(0): callers in polkit; range(1): 1 when a search stalls in a backend.
void BM_Call(benchmark::State& state, Call call) {
  if (state.thread_index() == 0) {
    SetHanging(static_cast<size_t>(state.range(0)));
    if (state.range(1) != 0) StallSearch();
    std::lock_guard lock(run.mu);
    run.micros.clear();
    run.finished = 0;
    run.calls = 0;
    run.first = Clock::time_point::max();
    run.last = {};
  }
  auto conn = env->bus->Connect();
  if (!conn) {
    state.SkipWithError(conn.error().What().c_str());
    return;
  }
  auto ctx = Context::Background();
  std::vector<double> micros;
  micros.reserve(1 << 16);
  Clock::time_point start{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (start == Clock::time_point{}) start = t0;
    auto reply = (*conn)->Call(ctx, tests::kSystemName, call.path, call.interface, call.member,
                               bus::Variant(), call.reply);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!reply) {
      state.SkipWithError(reply.error().What().c_str());
      break;
    }
  }
  const auto end = Clock::now();
  state.SetItemsProcessed(state.iterations());

  // The last thread to end sums up the whole run; the others add zeros to the counters.
  std::lock_guard lock(run.mu);
  run.micros.insert(run.micros.end(), micros.begin(), micros.end());
  run.calls += static_cast<int64_t>(micros.size());
  run.first = std::min(run.first, start);
  run.last = std::max(run.last, end);
  Summary s;
  if (++run.finished == state.threads()) {
    const double seconds = std::chrono::duration<double>(run.last - run.first).count();
    s.per_second = seconds > 0 ? static_cast<double>(run.calls) / seconds : 0;
    s.p50 = Percentile(run.micros, 0.50);
    s.p99 = Percentile(run.micros, 0.99);
    if (state.range(0) == 0 || state.range(1) != 0) {
      runs[{std::string(call.label) + (state.range(1) != 0 ? " beside stalls" : ""),
            state.threads()}] = s;
    }
  }
  state.counters["p50_us"] = s.p50;
  state.counters["p99_us"] = s.p99;
  state.counters["hanging"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kAvgThreads);
}

void Callers(benchmark::internal::Benchmark* b) {
  b->ArgNames({"hanging", "stalled"})
      ->Threads(1)
      ->Threads(16)
      ->Threads(128)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(BM_Call, PeerPing, kPeerPing)->Args({0, 0})->Apply(Callers);
BENCHMARK_CAPTURE(BM_Call, Ping, kPing)->Args({0, 0})->Args({32, 0})->Apply(Callers);
BENCHMARK_CAPTURE(BM_Call, ListActiveOperations, kListActive)
    ->Args({0, 0})
    ->Args({32, 0})
    ->Apply(Callers);
// 16 callers in polkit and a stalled backend query: Ping's p99 with 128 callers under 2 ms,
// and against Peer.Ping beside the same stalls, measured right after it.
void BesideStalls(benchmark::internal::Benchmark* b) {
  b->Args({16, 1})
      ->ArgNames({"hanging", "stalled"})
      ->Threads(128)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}
BENCHMARK_CAPTURE(BM_Call, PingBesideStalls, kPing)->Apply(BesideStalls);
BENCHMARK_CAPTURE(BM_Call, PeerPingBesideStalls, kPeerPing)->Apply(BesideStalls);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  env = new Env();
  auto tb = tests::TestBus::Start();
  if (!tb) Die(tb.error().What());
  env->bus = std::move(*tb);
  auto pk = tests::PolkitMock::Start(*env->bus);
  if (!pk) Die(pk.error().What());
  env->polkit = std::move(*pk);
  if (!env->polkit->SimulateHangActions({tests::kManageSystem})) Die("hang actions");
  auto server = tests::StartSystemServer(*env->bus);
  if (!server) Die(server.error().What());
  env->server = std::move(*server);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Report();
  env->hanging.clear();
  env->stalled.reset();
  env->server.reset();
  env->polkit.reset();
  env->bus.reset();
  return 0;
}
