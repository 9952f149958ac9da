// Latency of Ping, GetDaemonSettings and ListActiveOperations on the system bus service with 1, 16
// and 128 concurrent callers, each on its own connection, without and with callers waiting in a
// polkit dialog that nobody answers. The waiting ones must not move the others' times.
//
// GDBus's own org.freedesktop.DBus.Peer.Ping on the same object, answered inside the bus
// library without any handler of ours, is the floor. Each caller of the PingAgainstPeerPing
// cases (and of GetDaemonSettings and ListActiveOperations against Peer.Ping, which run on
// the task pool like every real member; goals p50 <= 1.2x, p99 <= 1.5x) sends the two in
// turn, so both see the same machine at the same moment (a single
// caller's round trip swings by half between runs of a few seconds on a shared machine); their
// throughput and p99 are printed against each other at the end. The last cases do the same with
// 16 callers held in polkit and one search stalled in a backend while 128 callers ping: Ping's
// p99 there is to stay under 2 ms and within 1.15x of Peer.Ping's. The machine's load average
// is printed with the figures, which only mean something on a quiet machine.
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

#include "bench/bus/load_average.hpp"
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

// Latencies of one run, gathered from all of its threads: of the measured call, and of the
// floor sent in turn with it.
struct Run {
  std::mutex mu;
  std::vector<double> micros, floor_micros;
  int finished = 0;
  Clock::time_point first{Clock::time_point::max()}, last{};
};
Run run;

struct Summary {
  double per_second = 0, p50 = 0, p99 = 0;
};
// The measured runs by label and callers.
std::map<std::pair<std::string, int>, Summary> runs;

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  const auto at = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

// Calls in turn share the run's time; each gets the calls per second it would have alone at
// its own mean latency share.
Summary Summarise(std::vector<double>& micros, double seconds, double share) {
  Summary s;
  s.per_second = seconds > 0 ? static_cast<double>(micros.size()) / (seconds * share) : 0;
  s.p50 = Percentile(micros, 0.50);
  s.p99 = Percentile(micros, 0.99);
  return s;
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
constexpr Call kGetSettings{"GetDaemonSettings", tests::kSystemPath, tests::kSystemInterface,
                            "GetDaemonSettings", "(s)"};

using vendaro::bench::LoadAverage;

// Ping against the Peer.Ping floor it was sent in turn with, and beside the stalls.
void Report() {
  const auto find = [](const std::string& label, int callers) -> const Summary* {
    auto it = runs.find({label, callers});
    return it == runs.end() ? nullptr : &it->second;
  };
  for (int callers : {1, 16, 128}) {
    const Summary* floor = find("PeerPing in turn", callers);
    const Summary* ping = find("Ping in turn", callers);
    if (floor == nullptr || ping == nullptr || floor->per_second <= 0 || floor->p99 <= 0) continue;
    std::printf(
        "Ping, %d callers: p50 %.0f us, p99 %.0f us; Peer.Ping in turn p50 %.0f us, p99 %.0f us; "
        "throughput %.2fx Peer.Ping (goal >= 0.9), p99 %.2fx (goal <= 1.15)\n",
        callers, ping->p50, ping->p99, floor->p50, floor->p99, ping->per_second / floor->per_second,
        ping->p99 / floor->p99);
  }
  // Members that run on the task pool, as every real member does: Ping is answered by the same
  // filter as Peer.Ping, so only these measure the cost of a member against the floor.
  for (const char* member : {"GetDaemonSettings", "ListActiveOperations"}) {
    for (int callers : {1, 16, 128}) {
      const Summary* floor = find(std::string("PeerPing in turn with ") + member, callers);
      const Summary* call = find(std::string(member) + " in turn", callers);
      if (floor == nullptr || call == nullptr || floor->p50 <= 0 || floor->p99 <= 0) continue;
      std::printf(
          "%s, %d callers: p50 %.0f us, p99 %.0f us; Peer.Ping in turn p50 %.0f us, p99 %.0f us; "
          "p50 %.2fx Peer.Ping (goal <= 1.2), p99 %.2fx (goal <= 1.5)\n",
          member, callers, call->p50, call->p99, floor->p50, floor->p99, call->p50 / floor->p50,
          call->p99 / floor->p99);
    }
  }
  const Summary* s = find("Ping beside stalls", 128);
  const Summary* floor = find("PeerPing beside stalls", 128);
  if (s != nullptr && floor != nullptr && floor->p99 > 0) {
    std::printf(
        "Ping, 128 callers beside 16 in polkit and a stalled query: p50 %.0f us, p99 %.0f us "
        "(goal < 2000 us)\n  Peer.Ping in turn beside the same stalls: p50 %.0f us, p99 %.0f us; "
        "Ping p99 %.2fx Peer.Ping (goal <= 1.15)\n",
        s->p50, s->p99, floor->p50, floor->p99, s->p99 / floor->p99);
  }
  std::printf("load average (1, 5, 15 min): %s\n", LoadAverage().c_str());
}

// One timed call; false (and the benchmark skipped) when it fails.
bool Timed(benchmark::State& state, bus::Connection& conn, const Call& call,
           std::vector<double>& micros) {
  const auto t0 = Clock::now();
  auto reply = conn.Call(Context::Background(), tests::kSystemName, call.path, call.interface,
                         call.member, bus::Variant(), call.reply);
  micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  if (!reply) state.SkipWithError(reply.error().What().c_str());
  return static_cast<bool>(reply);
}

// range(0): callers in polkit; range(1): 1 when a search stalls in a backend. With a floor,
// each iteration sends the call and the floor, the one or the other first.
void Measure(benchmark::State& state, const Call& call, const Call* floor) {
  if (state.thread_index() == 0) {
    SetHanging(static_cast<size_t>(state.range(0)));
    if (state.range(1) != 0) StallSearch();
    std::lock_guard lock(run.mu);
    run.micros.clear();
    run.floor_micros.clear();
    run.finished = 0;
    run.first = Clock::time_point::max();
    run.last = {};
  }
  auto conn = env->bus->Connect();
  if (!conn) {
    state.SkipWithError(conn.error().What().c_str());
    return;
  }
  std::vector<double> micros, floor_micros;
  micros.reserve(1 << 16);
  if (floor != nullptr) floor_micros.reserve(1 << 16);
  Clock::time_point start{};
  bool floor_first = false;  // which of the two goes first changes each time
  for (auto _ : state) {
    if (start == Clock::time_point{}) start = Clock::now();
    if (floor != nullptr && floor_first && !Timed(state, **conn, *floor, floor_micros)) break;
    if (!Timed(state, **conn, call, micros)) break;
    if (floor != nullptr && !floor_first && !Timed(state, **conn, *floor, floor_micros)) break;
    floor_first = !floor_first;
  }
  const auto end = Clock::now();
  state.SetItemsProcessed(state.iterations());

  // The last thread to end sums up the whole run; the others add zeros to the counters.
  std::lock_guard lock(run.mu);
  run.micros.insert(run.micros.end(), micros.begin(), micros.end());
  run.floor_micros.insert(run.floor_micros.end(), floor_micros.begin(), floor_micros.end());
  run.first = std::min(run.first, start);
  run.last = std::max(run.last, end);
  Summary s;
  if (++run.finished == state.threads()) {
    const double seconds = std::chrono::duration<double>(run.last - run.first).count();
    double share = 1;
    if (floor != nullptr) {
      double sum = 0, floor_sum = 0;
      for (double m : run.micros) sum += m;
      for (double m : run.floor_micros) floor_sum += m;
      share = sum + floor_sum > 0 ? sum / (sum + floor_sum) : 0.5;
      Summary f = Summarise(run.floor_micros, seconds, 1 - share);
      const std::string suffix = state.range(1) != 0 ? " beside stalls" : " in turn";
      // The floor of Ping keeps its old label; that of another member names it.
      const std::string with =
          std::string(call.member) == "Ping" ? "" : std::string(" with ") + call.member;
      runs[{std::string(floor->label) + suffix + with, state.threads()}] = f;
      runs[{std::string(call.label) + suffix, state.threads()}] =
          Summarise(run.micros, seconds, share);
      state.counters["floor_p99_us"] = f.p99;
    }
    s = Summarise(run.micros, seconds, share);
  }
  state.counters["p50_us"] = s.p50;
  state.counters["p99_us"] = s.p99;
  state.counters["hanging"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kAvgThreads);
}

void BM_Call(benchmark::State& state, Call call) { Measure(state, call, nullptr); }
void BM_InTurn(benchmark::State& state, Call call, Call floor) { Measure(state, call, &floor); }

void Callers(benchmark::internal::Benchmark* b) {
  b->ArgNames({"hanging", "stalled"})
      ->Threads(1)
      ->Threads(16)
      ->Threads(128)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(BM_InTurn, PingAgainstPeerPing, kPing, kPeerPing)->Args({0, 0})->Apply(Callers);
BENCHMARK_CAPTURE(BM_InTurn, GetDaemonSettingsAgainstPeerPing, kGetSettings, kPeerPing)
    ->Args({0, 0})
    ->Apply(Callers);
BENCHMARK_CAPTURE(BM_InTurn, ListActiveOperationsAgainstPeerPing, kListActive, kPeerPing)
    ->Args({0, 0})
    ->Apply(Callers);
BENCHMARK_CAPTURE(BM_Call, Ping, kPing)->Args({32, 0})->Apply(Callers);
BENCHMARK_CAPTURE(BM_Call, ListActiveOperations, kListActive)
    ->Args({0, 0})
    ->Args({32, 0})
    ->Apply(Callers);
// 16 callers in polkit and a stalled backend query: Ping's p99 with 128 callers under 2 ms,
// and against Peer.Ping sent in turn beside the same stalls.
BENCHMARK_CAPTURE(BM_InTurn, PingAgainstPeerPingBesideStalls, kPing, kPeerPing)
    ->Args({16, 1})
    ->ArgNames({"hanging", "stalled"})
    ->Threads(128)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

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
