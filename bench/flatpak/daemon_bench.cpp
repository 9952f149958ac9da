// The catalogue as users feel it: vendaro-system as its own process on a private system bus,
// its Flatpak installation holding a Flathub-sized catalogue (5,000 components) and 10,000
// installed applications with desktop files, listed by a stand-in flatpak. Every figure is
// taken through the bus, against a floor measured in the same run:
// - a warm SearchByCategory("Game") against a minimal GDBus service sending the same reply
//   text (goal: at most 10 ms, or at most 3x the floor);
// - 16 callers of category queries against one caller's throughput (goal: at least 4x), with
//   the daemon's resident memory after load and after the burst, read from /proc as it is
//   (goal: at most 40 MB after load, at most 1.3x that after the burst), and again once the
//   daemon has been idle long enough to trim;
// - the first category query of a new daemon process with the index on disk (goal: 50 ms),
//   beside a new minimal GDBus service's first reply of the same text;
// - ListInstalled against running the tool alone plus encoding the same reply (goal: 2x).
// Runs as root with the fixed paths private (bench/startup/daemon_process.hpp).
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/appstream/catalogue_generator.hpp"
#include "bench/startup/daemon_process.hpp"
#include "internal/platform/bus/connection.hpp"
#include "internal/platform/json.hpp"
#include "internal/platform/process/process.hpp"
#include "pkg/vendaroapi/package.hpp"

namespace {

namespace fs = std::filesystem;
namespace bus = vendaro::platform::bus;
using namespace vendaro;
using tests::DaemonProcess;
using tests::DaemonSandbox;
using tests::SharedSandbox;
using Clock = std::chrono::steady_clock;

constexpr const char* kName = "io.velmora.Vendaro.System";
constexpr const char* kPath = "/io/velmora/Vendaro/System";
constexpr const char* kIface = "io.velmora.Vendaro.System";
constexpr int kInstalled = 10000;
const char* const kCategories[] = {"Game", "Office", "Utility", "Graphics"};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// A minimal GDBus service on its own connection and thread: Reply answers a fixed text, and
// ReplyFor(name) the text given for that name (an empty text for any other name).
class FloorService {
 public:
  FloorService(const std::string& address, std::string reply,
               std::map<std::string, std::string> replies = {})
      : reply_(std::move(reply)), replies_(std::move(replies)) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<void> ready;
    thread_ = std::thread([&] {
      g_main_context_push_thread_default(ctx_);
      auto flags =
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
      conn_ =
          g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
      if (conn_ != nullptr) {
        static const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {nullptr}};
        node_ = g_dbus_node_info_new_for_xml(
            "<node><interface name='io.velmora.Bench.Floor'><method name='Reply'>"
            "<arg type='s' direction='out'/></method><method name='ReplyFor'>"
            "<arg type='s' direction='in'/><arg type='s' direction='out'/></method>"
            "</interface></node>",
            nullptr);
        g_dbus_connection_register_object(conn_, "/io/velmora/Bench/Floor", node_->interfaces[0],
                                          &vtable, this, nullptr, nullptr);
      }
      ready.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    ready.get_future().wait();
  }
  ~FloorService() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (conn_ != nullptr) g_object_unref(conn_);
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  std::string UniqueName() const {
    return conn_ != nullptr ? g_dbus_connection_get_unique_name(conn_) : "";
  }

 private:
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer self) {
    const auto* s = static_cast<FloorService*>(self);
    const std::string* text = &s->reply_;
    static const std::string none;
    if (std::string_view(method) == "ReplyFor") {
      const gchar* name = nullptr;
      g_variant_get(params, "(&s)", &name);
      auto it = s->replies_.find(name);
      text = it != s->replies_.end() ? &it->second : &none;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", text->c_str()));
  }

  std::string reply_;
  std::map<std::string, std::string> replies_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::thread thread_;
};

struct World {
  std::string error;
  std::string rows;  // the file the stand-in tool prints for "list"
  std::string bin;
  std::vector<std::string> env;
  std::unique_ptr<DaemonProcess> daemon;
  double loaded_mb = 0, burst_mb = 0, idle_mb = 0, peak_mb = 0;
  std::map<int, double> calls_per_second;        // by callers
  std::map<int, double> floor_calls_per_second;  // the same, of the minimal service
  std::unique_ptr<FloorService> category_floor;  // answers each category as the daemon did
};
World* world = nullptr;

bool StartDaemon() {
  world->daemon = std::make_unique<DaemonProcess>();
  if (!tests::SpawnDaemon(*world->daemon, VENDARO_SYSTEM_DAEMON, world->env) ||
      !world->daemon->WaitFor("msg=\"vendaro-system online\"")) {
    world->error = "daemon not online: " + world->daemon->buffer;
    return false;
  }
  return true;
}

void Prepare() {
  auto& box = SharedSandbox();
  if (!box.error.empty()) {
    world->error = box.error;
    return;
  }
  const fs::path active = "/var/lib/flatpak/appstream/flathub/x86_64/active";
  fs::create_directories(active);
  const auto catalogue = bench::WriteCatalogue((active / "appstream.xml.gz").string());
  const fs::path apps = "/var/lib/flatpak/exports/share/applications";
  fs::create_directories(apps);
  std::string rows;
  for (int i = 0; i < kInstalled; ++i) {
    const std::string id = i < static_cast<int>(catalogue.ids.size())
                               ? catalogue.ids[static_cast<size_t>(i)]
                               : "org.bench.Extra" + std::to_string(i);
    rows += id + "\tApp " + std::to_string(i) + "\t1.0\tstable\tx86_64\t10.0 MB\tflathub\n";
    std::ofstream(apps / (id + ".desktop")) << "[Desktop Entry]\nName=App\nExec=app\n";
  }
  const fs::path scratch = box.scratch.Path();
  world->rows = (scratch / "installed-rows").string();
  std::ofstream(world->rows) << rows;
  world->bin = (scratch / "flatpak-bin").string();
  fs::create_directories(world->bin);
  std::ofstream(world->bin + "/flatpak") << "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in\n"
                                         << "  --version) echo 'Flatpak 1.14.4'; exit 0;;\n"
                                         << "  list) exec cat '" << world->rows << "';;\n"
                                         << "esac; done\nexit 0\n";
  fs::permissions(world->bin + "/flatpak", fs::perms::owner_all);
  world->env = {"PATH=" + world->bin + ":/usr/bin:/bin",
                "DBUS_SYSTEM_BUS_ADDRESS=" + box.bus->Address()};
  if (!StartDaemon()) return;
}

std::shared_ptr<bus::Connection> Client(benchmark::State& state) {
  auto c = SharedSandbox().bus->Connect();
  if (!c) {
    state.SkipWithError(c.error().What().c_str());
    return nullptr;
  }
  return *c;
}

platform::Result<std::string> Ask(bus::Connection& c, const std::string& member,
                                  const std::vector<std::string>& args = {}) {
  std::vector<bus::Variant> in;
  for (const auto& a : args) in.push_back(bus::Variant::String(a));
  auto reply = c.Call(platform::Context::Background(), kName, kPath, kIface, member,
                      args.empty() ? bus::Variant() : bus::Variant::Tuple(in), "(s)");
  if (!reply) return platform::Fail(reply.error());
  return *reply->At(0).AsString();
}

double RssMB(const char* field) {
  return static_cast<double>(world->daemon->StatusKiB(field)) / 1024.0;
}

// ---- warm category query against the minimal GDBus service sending the same text

void BM_WarmSearchByCategoryGame(benchmark::State& state) {
  if (!world->error.empty()) return state.SkipWithError(world->error.c_str());
  auto c = Client(state);
  if (!c) return;
  auto first = Ask(*c, "SearchByCategory", {"Game"});
  if (!first) return state.SkipWithError(first.error().What().c_str());
  world->loaded_mb = RssMB("VmRSS");
  FloorService floor(SharedSandbox().bus->Address(), *first);
  std::vector<double> daemon_ms, floor_ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = Ask(*c, "SearchByCategory", {"Game"});
    daemon_ms.push_back(Ms(Clock::now() - t0));
    if (!r) return state.SkipWithError(r.error().What().c_str());
    t0 = Clock::now();
    auto f = c->Call(platform::Context::Background(), floor.UniqueName(), "/io/velmora/Bench/Floor",
                     "io.velmora.Bench.Floor", "Reply", bus::Variant(), "(s)");
    floor_ms.push_back(Ms(Clock::now() - t0));
    if (!f) return state.SkipWithError(f.error().What().c_str());
  }
  const double d = Median(daemon_ms), fl = Median(floor_ms);
  const auto hits = platform::ParseJson(*first);
  state.counters["hits"] = hits && hits->is_array() ? static_cast<double>(hits->size()) : 0;
  state.counters["reply_mb"] = static_cast<double>(first->size()) / 1048576.0;
  state.counters["p50_ms"] = d;
  state.counters["floor_p50_ms"] = fl;
  state.counters["vs_floor"] = fl > 0 ? d / fl : 0;
  state.counters["vs_goal_10ms"] = d / 10;
  state.counters["vs_goal_3x_floor"] = fl > 0 ? d / fl / 3 : 0;
}
BENCHMARK(BM_WarmSearchByCategoryGame)->Unit(benchmark::kMillisecond)->Iterations(40);

// ---- callers of category queries at once

// Each thread asks through call (its connection and the category) until the time is up; the
// calls per second of all threads together go to rates[threads]. done runs once, after the
// last thread.
template <class AskFn>
void RunCallers(benchmark::State& state, AskFn ask, std::map<int, double>& rates,
                void (*done)(int threads)) {
  auto c = Client(state);
  if (!c) return;
  int n = state.thread_index();
  const auto start = Clock::now();
  for (auto _ : state) {
    auto r = ask(*c, kCategories[n++ % 4]);
    if (!r) return state.SkipWithError(r.error().What().c_str());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetItemsProcessed(state.iterations());
  static std::mutex mu;
  static double total_rate = 0;
  static int finished = 0;
  std::lock_guard lock(mu);
  total_rate += seconds > 0 ? static_cast<double>(state.iterations()) / seconds : 0;
  if (++finished < state.threads()) return;
  rates[state.threads()] = total_rate;
  if (done != nullptr) done(state.threads());
  total_rate = 0;
  finished = 0;
}

void BM_CategoryCallers(benchmark::State& state) {
  if (!world->error.empty()) return state.SkipWithError(world->error.c_str());
  RunCallers(
      state,
      [](bus::Connection& c, const char* category) {
        return Ask(c, "SearchByCategory", {category});
      },
      world->calls_per_second,
      [](int threads) {
        if (threads == 1) return;
        world->burst_mb = RssMB("VmRSS");
        world->peak_mb = RssMB("VmHWM");
      });
}
BENCHMARK(BM_CategoryCallers)->Threads(1)->Threads(16)->MinTime(10)->UseRealTime();

// Idle past the daemon's trim delay after the burst: what it holds between spells.
void BM_RSSAfterIdle(benchmark::State& state) {
  if (!world->error.empty()) return state.SkipWithError(world->error.c_str());
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(7));  // a span of idleness, not a wait
    world->idle_mb = RssMB("VmRSS");
  }
  state.counters["rss_after_load_mb"] = world->loaded_mb;
  state.counters["rss_after_burst_mb"] = world->burst_mb;
  state.counters["rss_after_idle_mb"] = world->idle_mb;
  state.counters["peak_mb"] = world->peak_mb;
  state.counters["load_vs_goal_40mb"] = world->loaded_mb / 40;
  state.counters["burst_vs_load_goal_1.3"] =
      world->loaded_mb > 0 ? world->burst_mb / world->loaded_mb / 1.3 : 0;
}
BENCHMARK(BM_RSSAfterIdle)->Iterations(1)->Unit(benchmark::kSecond);

// The same callers against the minimal GDBus service sending the daemon's replies: what the
// bus itself lets through, the ceiling of the daemon's figures above.
void BM_CategoryFloorCallers(benchmark::State& state) {
  if (!world->error.empty()) return state.SkipWithError(world->error.c_str());
  {
    static std::mutex mu;
    std::lock_guard lock(mu);
    if (!world->category_floor) {
      auto c = Client(state);
      if (!c) return;
      std::map<std::string, std::string> replies;
      for (const char* category : kCategories) {
        auto r = Ask(*c, "SearchByCategory", {category});
        if (!r) return state.SkipWithError(r.error().What().c_str());
        replies[category] = std::move(*r);
      }
      world->category_floor =
          std::make_unique<FloorService>(SharedSandbox().bus->Address(), "", std::move(replies));
    }
  }
  const std::string floor = world->category_floor->UniqueName();
  RunCallers(
      state,
      [&floor](bus::Connection& c, const char* category) -> platform::Result<std::string> {
        auto reply = c.Call(platform::Context::Background(), floor, "/io/velmora/Bench/Floor",
                            "io.velmora.Bench.Floor", "ReplyFor",
                            bus::Variant::Tuple({bus::Variant::String(category)}), "(s)");
        if (!reply) return platform::Fail(reply.error());
        return *reply->At(0).AsString();
      },
      world->floor_calls_per_second, nullptr);
}
BENCHMARK(BM_CategoryFloorCallers)->Threads(1)->Threads(16)->MinTime(10)->UseRealTime();

// ---- the first category query of a new daemon process, the index on disk

// The floor: a minimal GDBus service started afresh, its first call answered with the same
// text read from a file.
std::optional<double> FirstReplyOfAFreshService(const std::string& reply_file, std::string& why) {
  DaemonProcess d;
  auto env = world->env;
  env.push_back("VENDARO_BENCH_REPLY_FILE=" + reply_file);
  if (!tests::SpawnDaemon(d, VENDARO_MINIMAL_SERVICE, env) || !d.WaitFor("online")) {
    why = "minimal service not online: " + d.buffer;
    return std::nullopt;
  }
  auto c = SharedSandbox().bus->Connect();
  if (!c) {
    why = c.error().What();
    return std::nullopt;
  }
  const auto t0 = Clock::now();
  auto r = (*c)->Call(platform::Context::Background(), "io.velmora.Bench.Minimal",
                      "/io/velmora/Bench/Minimal", "io.velmora.Bench.Minimal", "Ping",
                      bus::Variant(), "(s)");
  const double ms = Ms(Clock::now() - t0);
  d.Stop();
  (void)SharedSandbox().bus->WaitForNameGone("io.velmora.Bench.Minimal");
  if (!r) {
    why = r.error().What();
    return std::nullopt;
  }
  return ms;
}

void BM_FirstCategoryQueryAfterRestart(benchmark::State& state) {
  if (!world->error.empty()) return state.SkipWithError(world->error.c_str());
  const std::string reply_file = SharedSandbox().scratch.Path() + "/game-reply";
  {
    // The running daemon compiles the index and writes it, so every restart finds it on disk.
    auto c = Client(state);
    if (!c) return;
    auto r = Ask(*c, "SearchByCategory", {"Game"});
    if (!r) return state.SkipWithError(r.error().What().c_str());
    std::ofstream(reply_file) << *r;
  }
  std::vector<double> daemon_ms, floor_ms, faults;
  for (auto _ : state) {
    world->daemon->Stop();
    (void)SharedSandbox().bus->WaitForNameGone(kName);
    if (!StartDaemon()) return state.SkipWithError(world->error.c_str());
    auto c = Client(state);
    if (!c) return;
    const long faults_before = world->daemon->MinorFaults();
    const auto t0 = Clock::now();
    auto r = Ask(*c, "SearchByCategory", {"Game"});
    const double ms = Ms(Clock::now() - t0);
    if (!r) return state.SkipWithError(r.error().What().c_str());
    faults.push_back(static_cast<double>(world->daemon->MinorFaults() - faults_before));
    daemon_ms.push_back(ms);
    state.SetIterationTime(ms / 1000);
    std::string why;
    auto floor = FirstReplyOfAFreshService(reply_file, why);
    if (!floor) return state.SkipWithError(why.c_str());
    floor_ms.push_back(*floor);
  }
  const double d = Median(daemon_ms), fl = Median(floor_ms);
  state.counters["p50_ms"] = d;
  state.counters["fresh_service_first_reply_ms"] = fl;
  state.counters["vs_fresh_service"] = fl > 0 ? d / fl : 0;
  // Pages the daemon touched for the first time to answer: each costs a fault.
  state.counters["page_faults"] = Median(faults);
  state.counters["vs_goal_50ms"] = d / 50;
}
BENCHMARK(BM_FirstCategoryQueryAfterRestart)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// ---- ListInstalled against the tool alone plus encoding the same reply

void BM_ListInstalled10000(benchmark::State& state) {
  if (!world->error.empty()) return state.SkipWithError(world->error.c_str());
  auto c = Client(state);
  if (!c) return;
  // The bus's own part: the minimal service sending the same reply.
  auto first = Ask(*c, "ListInstalled");
  if (!first) return state.SkipWithError(first.error().What().c_str());
  FloorService bus_floor(SharedSandbox().bus->Address(), *first);
  std::vector<double> daemon_ms, floor_ms, bus_ms;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = Ask(*c, "ListInstalled");
    daemon_ms.push_back(Ms(Clock::now() - t0));
    if (!r) return state.SkipWithError(r.error().What().c_str());
    bytes = r->size();
    std::vector<api::InstalledPackage> decoded;
    if (auto st = platform::DecodeJson(*r, decoded); !st) {
      return state.SkipWithError(st.error().What().c_str());
    }
    t0 = Clock::now();
    platform::process::Command tool;
    tool.program = world->bin + "/flatpak";
    tool.args = {"--system", "list", "--app",
                 "--columns=application,name,version,branch,arch,size,origin"};
    auto out = platform::process::Output(platform::Context::Background(), tool);
    const std::string text = platform::EncodeJson(decoded);
    floor_ms.push_back(Ms(Clock::now() - t0));
    if (!out) return state.SkipWithError(out.error().What().c_str());
    benchmark::DoNotOptimize(text);
    t0 = Clock::now();
    auto f =
        c->Call(platform::Context::Background(), bus_floor.UniqueName(), "/io/velmora/Bench/Floor",
                "io.velmora.Bench.Floor", "Reply", bus::Variant(), "(s)");
    bus_ms.push_back(Ms(Clock::now() - t0));
    if (!f) return state.SkipWithError(f.error().What().c_str());
  }
  const double d = Median(daemon_ms), fl = Median(floor_ms), b = Median(bus_ms);
  state.counters["reply_mb"] = static_cast<double>(bytes) / 1048576.0;
  state.counters["p50_ms"] = d;
  state.counters["tool_and_encode_ms"] = fl;
  state.counters["vs_floor"] = fl > 0 ? d / fl : 0;
  state.counters["vs_goal_2x"] = fl > 0 ? d / fl / 2 : 0;
  // Beside the goal: the same reply from the minimal service, and the daemon against the tool,
  // the encoding and that transfer together.
  state.counters["bus_floor_ms"] = b;
  state.counters["vs_floor_and_bus"] = fl + b > 0 ? d / (fl + b) : 0;
}
BENCHMARK(BM_ListInstalled10000)->Unit(benchmark::kMillisecond)->Iterations(10);

void Report() {
  const auto one = world->calls_per_second.find(1);
  const auto many = world->calls_per_second.find(16);
  if (one != world->calls_per_second.end() && many != world->calls_per_second.end() &&
      one->second > 0) {
    std::printf("16 callers: %.1f calls/s against one caller's %.1f: %.2fx (goal >= 4x)\n",
                many->second, one->second, many->second / one->second);
  }
  const auto floor_one = world->floor_calls_per_second.find(1);
  const auto floor_many = world->floor_calls_per_second.find(16);
  if (floor_one != world->floor_calls_per_second.end() &&
      floor_many != world->floor_calls_per_second.end() && floor_one->second > 0) {
    std::printf(
        "  the minimal service sending the same replies: 16 callers %.1f calls/s against one "
        "caller's %.1f: %.2fx (the bus's ceiling)",
        floor_many->second, floor_one->second, floor_many->second / floor_one->second);
    if (many != world->calls_per_second.end() && floor_many->second > 0) {
      std::printf("; the daemon's 16 callers at %.2fx its 16", many->second / floor_many->second);
    }
    std::printf("\n");
  }
  std::printf(
      "daemon RSS after load %.1f MB (goal <= 40), after the burst %.1f MB = %.2fx load "
      "(goal <= 1.3x), after idling %.1f MB, peak %.1f MB\n",
      world->loaded_mb, world->burst_mb,
      world->loaded_mb > 0 ? world->burst_mb / world->loaded_mb : 0, world->idle_mb,
      world->peak_mb);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  world = new World();
  Prepare();  // on the main thread: the namespace is the main thread's and its children's
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Report();
  if (world->daemon) world->daemon->Stop();
  return 0;
}
