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
// same pipe hop. Two floors are timed by the same client in the same rounds as the members,
// quiet and beside the flood: GetId of the bus daemon itself, and
// org.freedesktop.DBus.Peer.Ping to the service, which GDBus answers on its I/O thread as it
// reads the call, without any code of ours. What the flood adds to Peer.Ping is what any call
// of the service pays to get through the bus and through the flood's calls read ahead of it
// on that one thread; what a member adds beyond that is the service's own, so each member's
// flooded time is printed against Peer.Ping's too.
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

// One call of the other user, timed in turn with the others.
struct Probe {
  const char* name;
  tests::Target target;
  const char* sig;
  Json args;
};

// The floors first: the bus library's own answer in the service, and the bus daemon's.
constexpr const char* kPeerPing = "Peer.Ping";
constexpr const char* kBusGetId = "DBus.GetId";
constexpr const char* kSearch = "Search";
constexpr const char* kInMemory[] = {"GetDaemonSettings", "GetPriority", "ListActiveOperations"};

std::vector<Probe> Probes() {
  std::vector<Probe> probes{
      {kPeerPing,
       {tests::kSystemName, tests::kSystemPath, "org.freedesktop.DBus.Peer", "Ping"},
       "",
       Json::array()},
      {kBusGetId,
       {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"},
       "",
       Json::array()},
  };
  for (const char* member : kInMemory)
    probes.push_back({member, tests::Main(member), "", Json::array()});
  probes.push_back({kSearch, tests::Main(kSearch), "s", Json::array({"App"})});
  return probes;
}

struct Figures {
  double p50 = 0;  // microseconds
  double max = 0;
};
std::map<std::string, Figures> quiet, flooded;  // by probe

// Each iteration is one round of every probe in turn, so that the floors and the members
// meet the same flood at the same moments.
void BM_Other(benchmark::State& state, bool flood) {
  if (flood) Flood();
  const std::vector<Probe> probes = Probes();
  std::vector<std::vector<double>> micros(probes.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < probes.size(); ++i) {
      const Probe& p = probes[i];
      const auto start = Clock::now();
      auto r = env->other->Call(p.target, p.sig, p.args, std::chrono::seconds(120));
      micros[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!r || !r->ok) {
        state.SkipWithError(r ? r->message.c_str() : r.error().What().c_str());
        return;
      }
    }
  }
  auto& figures = flood ? flooded : quiet;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    auto& m = micros[i];
    if (m.empty()) continue;
    std::nth_element(m.begin(), m.begin() + static_cast<long>(m.size() / 2), m.end());
    Figures f{m[m.size() / 2], *std::max_element(m.begin(), m.end())};
    figures[probes[i].name] = f;
    state.counters[std::string(probes[i].name) + "_p50_us"] = f.p50;
  }
}

// The quiet run first: the flood, once started, stays until the end.
BENCHMARK_CAPTURE(BM_Other, Quiet, false)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Other, Flooded, true)->Iterations(200)->Unit(benchmark::kMillisecond);

using vendaro::bench::LoadAverage;

void Report() {
  for (const char* floor : {kPeerPing, kBusGetId}) {
    const Figures q = quiet[floor], f = flooded[floor];
    if (q.p50 <= 0) continue;
    std::printf("floor %s beside a flood: p50 %.0f us, quiet p50 %.0f us: %.2fx\n", floor, f.p50,
                q.p50, f.p50 / q.p50);
  }
  // What the flood costs the bus and the machine, which no code of the service can take back:
  // the service's own floor, met in turn with each member.
  const Figures ping_q = quiet[kPeerPing], ping_f = flooded[kPeerPing];
  for (const char* member : kInMemory) {
    const Figures q = quiet[member], f = flooded[member];
    if (q.p50 <= 0 || ping_q.p50 <= 0 || ping_f.p50 <= 0) continue;
    std::printf(
        "%s beside a flood: p50 %.0f us, quiet p50 %.0f us: %.2fx (goal <= %.1fx); "
        "against %s in the same rounds: %.2fx flooded, %.2fx quiet\n",
        member, f.p50, q.p50, f.p50 / q.p50, kGoalRatio, kPeerPing, f.p50 / ping_f.p50,
        q.p50 / ping_q.p50);
  }
  std::printf("Search beside a flood: p50 %.0f us, max %.3f s, quiet p50 %.0f us (goal < %.0f s)\n",
              flooded[kSearch].p50, flooded[kSearch].max / 1e6, quiet[kSearch].p50,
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
