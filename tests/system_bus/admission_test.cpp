// One user floods the daemon with searches that stall in their backend (a gate that is never
// opened), over several connections at once. Beyond its bound the flood is refused at once,
// and another user is served meanwhile: the members that touch no backend, and a search of
// its own.
#include <algorithm>
#include <string>
#include <thread>

#include "tests/harness/wait.hpp"
#include "tests/system_bus/fixture.hpp"

namespace vendaro::tests {
namespace {

constexpr uid_t kOtherUser = 1;

TEST_F(SystemBusTest, AFloodOfOneUserIsRefusedBeyondItsBoundAndOthersAreServed) {
  // More than the process's task pool has workers for on this machine, so that without a
  // bound per user the flood's calls queue in front of everyone else's.
  constexpr int kConnections = 8;
  constexpr int kPerConnection = 100;
  std::vector<std::unique_ptr<BusClient>> flood;
  for (int i = 0; i < kConnections; ++i) {
    auto c = Nobody();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(Main("Search"), "s", Json::array({"stall"}), kPerConnection));
    flood.push_back(std::move(c));
  }
  // Every call beyond the bound is answered at once; the admitted ones stall.
  constexpr int kAdmitted = 32;
  constexpr int kRefused = kConnections * kPerConnection - kAdmitted;
  int refused = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        refused += TakeRefusals(flood, "too many requests");
        return refused >= kRefused;
      },
      std::chrono::seconds(60)))
      << refused;
  EXPECT_EQ(refused, kRefused);

  auto other = Client(kOtherUser);
  ASSERT_TRUE(other);
  for (const char* member :
       {"GetDaemonSettings", "GetPriority", "ListActiveOperations", "ListEntryDuplicates"}) {
    EXPECT_TRUE(Call(*other, Main(member)).ok) << member;
  }
  auto found = JsonOf(*other, Main("Search"), "s", Json::array({"App"}));
  ASSERT_TRUE(found.is_array());
  EXPECT_NE(found.dump().find("org.example.App"), std::string::npos) << found.dump();
  EXPECT_EQ(Text(*root_, Main("ListActiveOperations")), "[]");
  // The flooding user's own calls are refused while its searches stall, root's are not.
  EXPECT_EQ(Call(*flood[0], Main("GetDaemonSettings")).message, "too many requests");
  EXPECT_TRUE(Call(*root_, Main("GetDaemonSettings")).ok);
}

// One user's searches stall in more backends than the process's task pool has workers for,
// which their queries take every one of. Another user's call still begins at once, on a
// worker of the calls' own, and its search is answered.
TEST(SystemBusPoolTest, OneUsersStalledQueriesLeaveOtherUsersCallsRunning) {
  const std::size_t cpus = std::max(2u, std::thread::hardware_concurrency());
  constexpr std::size_t kCalls = 32;  // the flood's calls admitted at once
  // 64 workers per CPU: the flood's calls and their stalled queries hold all of them.
  const std::size_t workers = 64 * cpus;
  const std::size_t stalling = workers / kCalls;  // backends, "flatpak" and "appimage" among them
  auto tb = TestBus::Start();
  ASSERT_TRUE(tb) << tb.error().What();
  auto server =
      StartSystemServer(**tb, {{"VENDARO_TEST_STALLING_BACKENDS", std::to_string(stalling - 2)}});
  ASSERT_TRUE(server) << server.error().What();
  auto flood = BusClient::Start(**tb, kNobody);
  ASSERT_TRUE(flood) << flood.error().What();
  ASSERT_TRUE((*flood)->Send(Main("Search"), "s", Json::array({"stall"}), kCalls));
  const auto stalled = [&] {
    const std::string log = ReadFileText((*server)->LogPath());
    std::size_t n = 0;
    for (auto at = log.find("search stalled"); at != std::string::npos;
         at = log.find("search stalled", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return stalled() >= workers - kCalls; }, kProcessBound)) << stalled();

  auto other = BusClient::Start(**tb, kOtherUser);
  ASSERT_TRUE(other) << other.error().What();
  auto found = (*other)->Call(Main("Search"), "s", Json::array({"App"}));
  ASSERT_TRUE(found) << found.error().What();
  ASSERT_TRUE(found->ok) << found->message;
  ASSERT_FALSE(found->values.empty());
  EXPECT_NE(found->values[0].dump().find("org.example.App"), std::string::npos);
}

}  // namespace
}  // namespace vendaro::tests
