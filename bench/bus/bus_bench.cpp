// Latency of Ping and ListActiveOperations on the system bus service with 1, 16 and 128
// concurrent callers, each on its own connection, without and with 32 other callers waiting
// in a polkit dialog that nobody answers. The waiting ones must not move the others' times.
//
// The service runs as its own program on a private bus with the polkit mock, as in the
// integration tests.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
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

struct Env {
  std::unique_ptr<tests::TestBus> bus;
  std::unique_ptr<tests::PolkitMock> polkit;
  std::unique_ptr<tests::Child> server;
  std::vector<std::unique_ptr<tests::BusClient>> hanging;
  int checks_seen = 0;
};
Env* env = nullptr;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Brings the number of callers waiting in a polkit dialog to n.
void SetHanging(size_t n) {
  if (env->hanging.size() == n) return;
  if (n < env->hanging.size()) {
    if (!env->polkit->ReleaseHangingCalls()) Die("release hanging calls");
    env->hanging.clear();
  }
  while (env->hanging.size() < n) {
    auto c = tests::BusClient::Start(*env->bus, tests::kNobody);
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

void BM_Call(benchmark::State& state, const char* member) {
  if (state.thread_index() == 0) SetHanging(static_cast<size_t>(state.range(0)));
  auto conn = env->bus->Connect();
  if (!conn) {
    state.SkipWithError(conn.error().What().c_str());
    return;
  }
  auto ctx = Context::Background();
  for (auto _ : state) {
    auto reply = (*conn)->Call(ctx, tests::kSystemName, tests::kSystemPath,
                               tests::kSystemInterface, member, bus::Variant(), "(s)");
    if (!reply) {
      state.SkipWithError(reply.error().What().c_str());
      break;
    }
  }
  state.counters["hanging"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kAvgThreads);
}

void Configure(benchmark::internal::Benchmark* b) {
  b->ArgName("hanging")->Arg(0)->Arg(32)->Threads(1)->Threads(16)->Threads(128)->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(BM_Call, Ping, "Ping")->Apply(Configure);
BENCHMARK_CAPTURE(BM_Call, ListActiveOperations, "ListActiveOperations")->Apply(Configure);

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
  env->hanging.clear();
  env->server.reset();
  env->polkit.reset();
  env->bus.reset();
  return 0;
}
