// The client against the system bus service itself (real facade over fake backends), run as a
// program of its own on a test bus.
#include "tests/system_bus/system_server.hpp"

#include <gmock/gmock.h>

#include "pkg/vendaroapi/client/client.hpp"
#include "tests/harness/wait.hpp"

namespace vendaro::api::client {
namespace {

using platform::Context;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a fresh bus, a system server running as a child process on that bus, and a client
// connection. The bus is started first because the server and the connection both attach to it. An
// ASSERT here ends the test before its body runs.
class SystemServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tb = tests::TestBus::Start();
    ASSERT_TRUE(tb) << tb.error().What();
    bus_ = std::move(*tb);
    auto server = tests::StartSystemServer(*bus_);
    ASSERT_TRUE(server) << server.error().What();
    server_ = std::move(*server);
    auto conn = bus_->Connect();
    ASSERT_TRUE(conn) << conn.error().What();
    conn_ = *conn;
  }

  // Members are destroyed in reverse order: the connection goes first, then the server, and the
  // bus goes last.
  std::unique_ptr<tests::TestBus> bus_;
  std::unique_ptr<tests::Child> server_;
  std::shared_ptr<platform::bus::Connection> conn_;
};

TEST_F(SystemServerTest, QueriesDecodeTheDaemonsAnswers) {
  auto client = NewSystemClientOn(conn_);
  const auto ctx = Context::Background();
  EXPECT_TRUE(client->IsAvailable());

  auto hits = client->Search(ctx, "example");
  ASSERT_TRUE(hits) << hits.error().What();
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0].ID, "org.example.App");

  auto installed = client->ListInstalled(ctx);
  ASSERT_TRUE(installed) << installed.error().What();
  ASSERT_EQ(installed->size(), 1u);
  EXPECT_EQ((*installed)[0].Scope, "system");

  auto repos = client->ListRepositories(ctx, "flatpak");
  ASSERT_TRUE(repos) << repos.error().What();
  ASSERT_EQ(repos->size(), 1u);
  EXPECT_EQ((*repos)[0].Name, "flathub");

  auto duplicates = client->ListEntryDuplicates(ctx);
  // The daemon answers null when there are no duplicates, and the client must decode that as an
  // empty list, not a failure.
  ASSERT_TRUE(duplicates) << "null is an empty list";
  EXPECT_TRUE(duplicates->empty());
  EXPECT_TRUE(client->CheckUpdates(ctx));
  auto active = client->ListActiveOperations(ctx);
  ASSERT_TRUE(active) << active.error().What();
  EXPECT_TRUE(active->empty());
  auto priority = client->GetPriority(ctx);
  ASSERT_TRUE(priority) << priority.error().What();
  EXPECT_FALSE(priority->HasUserFile);

  // An unknown backend fails on the daemon's side. The client's error starts with its own label.
  auto missing = client->ListRepositories(ctx, "nosuch");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().What(), StartsWith("list repositories: "));
  // Members only the user daemon has fail through the system client.
  auto versions = client->ListAppImageVersions(ctx, "app");
  ASSERT_FALSE(versions);
  EXPECT_THAT(versions.error().What(), StartsWith("list versions: "));

  // The OS client shares the connection. Search through it fails because the OS target does not
  // offer that member.
  auto os = NewSystemOSClientOn(conn_);
  auto status = os->Status(ctx);
  ASSERT_TRUE(status) << status.error().What();
  ASSERT_TRUE(status->Booted);
  EXPECT_EQ(status->Booted->Image, "org/image:stable");
  EXPECT_THAT(os->Search(ctx, "example").error().What(), StartsWith("search: "));
}

TEST_F(SystemServerTest, AnInstallIsFollowedThroughItsSignals) {
  // Declared before the client, so they outlive its dispatcher's handlers.
  std::mutex mu;
  std::vector<std::string> seen;
  auto client = NewSystemClientOn(conn_);
  // The updates and license handlers are null, and the dispatcher skips null handlers.
  ASSERT_TRUE(client->SubscribeOperations(
      [&](const std::string& id, double p, const std::string& status) {
        std::lock_guard lock(mu);
        seen.push_back(fmt::format("progress {} {} {}", id, p, status));
      },
      [&](const std::string& id, bool ok, const std::string& err) {
        std::lock_guard lock(mu);
        seen.push_back(fmt::format("completed {} {} {}", id, ok, err));
      },
      nullptr, nullptr));
  auto id = client->Install(Context::Background(), "org.example.App", "flatpak");
  ASSERT_TRUE(id) << id.error().What();
  ASSERT_EQ(id->size(), 36u);
  // Handlers run on the client's dispatcher thread, so the test polls and reads `seen` only under
  // `mu`.
  ASSERT_TRUE(tests::WaitFor([&] {
    std::lock_guard lock(mu);
    return seen.size() >= 2;
  }));
  std::lock_guard lock(mu);
  // fmt prints 0.5 as "0.5" and true as "true". The empty error leaves a trailing space after
  // "true".
  EXPECT_THAT(seen, ElementsAre("progress " + *id + " 0.5 installing org.example.App",
                                "completed " + *id + " true "));
}

}  // namespace
}  // namespace vendaro::api::client
