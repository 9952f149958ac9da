// Another user's calls while one user floods the system bus service. The quiet runs are the
// floor: the same calls of the same user, by the same route, with nobody flooding. The flood
// is the user nobody on eight connections: searches that stall in their backend fill its
// share, and a stream of further searches is refused at once. The goal: the other user's
// in-memory calls (settings, priority, operations) answer within a few times (here 3x) their
// quiet time, and its search within the query deadline (60 s). The machine's load average is
// printed with the figures, which only mean something on a quiet machine.
//
// The service runs as its own program on a private bus with the polkit mock, as in the
// integration tests; the other user calls through the test bus client, so both runs carry the
// same pipe hop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bus/load_average.hpp"
#include "tests/harness/bus_client.hpp"
#include "tests/harness/polkit_mock.hpp"
#include "tests/harness/test_bus.hpp"
#include "tests/system_bus/system_server.hpp"

namespace {

namespace tests = vendaro::tests;
using vendaro::platform::Json;
using Clock = std::chrono::steady_clock;

constexpr uid_t kOtherUser = 1;
constexpr int kFloodConnections = 8;
constexpr double kGoalRatio = 3.0;
constexpr double kQueryDeadlineSeconds = 60.0;

struct Env {
  std::unique_ptr<tests::TestBus> bus;
  std::unique_ptr<tests::PolkitMock> polkit;
  std::unique_ptr<tests::Child> server;
  std::unique_ptr<tests::BusClient> other;
  std::vector<std::unique_ptr<tests::BusClient>> flood;
  std::vector<std::jthread> flooding;
};
Env* env = nullptr;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Starts the flood once: stalled searches on the first connection, a stream of searches on
// the others, each sending a burst and reading its answers in turn until the run ends.
void Flood() {
  if (!env->flood.empty()) return;
  for (int i = 0; i < kFloodConnections; ++i) {
    auto c = tests::BusClient::Start(*env->bus, tests::kNobody);
    if (!c) Die(c.error().What());
    env->flood.push_back(std::move(*c));
  }
  if (!env->flood[0]->Send(tests::Main("Search"), "s", Json::array({"stall"}), 100)) Die("send");
  for (int i = 1; i < kFloodConnections; ++i) {
    env->flooding.emplace_back([c = env->flood[i].get()](std::stop_token stop) {
      constexpr int kBurst = 50;
      while (!stop.stop_requested()) {
        if (!c->Send(tests::Main("Search"), "s", Json::array({"App"}), kBurst)) return;
        for (int n = 0; n < kBurst; ++n) {
          if (!c->Receive(std::chrono::seconds(120))) return;
        }
      }
    });
  }
}

std::map<std::string, double> medians;  // by run name, in microseconds

void BM_Other(benchmark::State& state, const char* member, const char* sig, const char* arg,
              bool flooded) {
  if (flooded) Flood();
  const Json args = *sig == '\0' ? Json::array() : Json::array({arg});
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = env->other->Call(tests::Main(member), sig, args, std::chrono::seconds(120));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!r || !r->ok) {
      state.SkipWithError(r ? r->message.c_str() : r.error().What().c_str());
      break;
    }
  }
  if (micros.empty()) return;
  std::nth_element(micros.begin(), micros.begin() + static_cast<long>(micros.size() / 2),
                   micros.end());
  const double p50 = micros[micros.size() / 2];
  const double worst = *std::max_element(micros.begin(), micros.end());
  state.counters["p50_us"] = p50;
  state.counters["max_us"] = worst;
  medians[std::string(member) + (flooded ? " flooded" : " quiet")] = p50;
  medians[std::string(member) + (flooded ? " flooded max" : " quiet max")] = worst;
}

// Every quiet run first: the flood, once started, stays until the end.
#define OTHER(member, sig, arg, flooded) \
  BENCHMARK_CAPTURE(BM_Other, member##flooded, #member, sig, arg, k##flooded)->Iterations(200)

constexpr bool kQuiet = false;
constexpr bool kFlooded = true;
OTHER(GetDaemonSettings, "", "", Quiet);
OTHER(GetPriority, "", "", Quiet);
OTHER(ListActiveOperations, "", "", Quiet);
OTHER(Search, "s", "App", Quiet);
OTHER(GetDaemonSettings, "", "", Flooded);
OTHER(GetPriority, "", "", Flooded);
OTHER(ListActiveOperations, "", "", Flooded);
OTHER(Search, "s", "App", Flooded);

using vendaro::bench::LoadAverage;

void Report() {
  for (const char* member : {"GetDaemonSettings", "GetPriority", "ListActiveOperations"}) {
    const double quiet = medians[std::string(member) + " quiet"];
    const double flooded = medians[std::string(member) + " flooded"];
    if (quiet <= 0) continue;
    std::printf("%s beside a flood: p50 %.0f us, quiet p50 %.0f us: %.2fx (goal <= %.1fx)\n",
                member, flooded, quiet, flooded / quiet, kGoalRatio);
  }
  const double search = medians["Search flooded max"];
  std::printf("Search beside a flood: p50 %.0f us, max %.3f s, quiet p50 %.0f us (goal < %.0f s)\n",
              medians["Search flooded"], search / 1e6, medians["Search quiet"],
              kQueryDeadlineSeconds);
  std::printf("load average: %s\n", LoadAverage().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Env e;
  env = &e;
  auto tb = tests::TestBus::Start();
  if (!tb) Die(tb.error().What());
  e.bus = std::move(*tb);
  auto polkit = tests::PolkitMock::Start(*e.bus);
  if (!polkit) Die(polkit.error().What());
  e.polkit = std::move(*polkit);
  auto server = tests::StartSystemServer(*e.bus);
  if (!server) Die(server.error().What());
  e.server = std::move(*server);
  auto other = tests::BusClient::Start(*e.bus, kOtherUser);
  if (!other) Die(other.error().What());
  e.other = std::move(*other);
  benchmark::RunSpecifiedBenchmarks();
  Report();
  // Their bursts are refused at once, so the flooding threads end soon after they are told.
  for (auto& t : e.flooding) t.request_stop();
  e.flooding.clear();
  e.flood.clear();
  benchmark::Shutdown();
  return 0;
}
