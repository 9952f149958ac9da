// The client library's SetDaemonSettings against the real vendaro-system: a record with
// switches turned off, texts and lists emptied is taken whole, live and in the file.
#include "pkg/vendaroapi/client/client.hpp"
#include "tests/startup/fixture.hpp"

namespace vendaro::tests {
namespace {

TEST_F(StartupTest, ASwitchedOffSettingsRecordFromTheClientIsTakenWhole) {
  // Every field the test later clears is set here, so each text that must be gone from the file
  // afterwards proves the save rewrote it.
  WriteFile("/etc/velmora/vendaro/vendaro.toml",
            "[updates]\nauto = true\ncron = \"0 3 * * *\"\n"
            "[backend.nix]\nallow-unfree = true\naccept-license = [\"foo\"]\n"
            "[sources]\ndisabled = [\"brew\"]\n"
            "[vendaromap]\nurl = \"https://map.example.org\"\n");
  auto daemon = StartOnline();
  ASSERT_TRUE(daemon);
  auto conn = bus_->Connect();
  ASSERT_TRUE(conn) << conn.error().What();
  auto client = api::client::NewSystemClientOn(*conn);
  const auto ctx = platform::Context::Background();
  auto before = client->GetDaemonSettings(ctx);
  ASSERT_TRUE(before) << before.error().What();
  ASSERT_TRUE(before->Updates.Auto);

  // Starting from the served record keeps the untouched fields equal to the daemon's own, so the
  // JSON comparison below checks only what was cleared.
  api::DaemonSettings off = *before;
  off.Poller.Notify = false;
  off.Updates = {};
  off.OS = {};
  off.Backend.Nix = {};
  off.Backend.Brew = {};
  // An engaged but empty list, unlike a reset optional, asks for an explicitly empty list; the
  // daemon must keep it as such and write disabled = [] instead of dropping the key.
  off.Sources.Disabled = std::vector<api::Backend>{};
  off.VendaroMap.URL.clear();
  auto st = client->SetDaemonSettings(ctx, off);
  ASSERT_TRUE(st) << st.error().What();

  auto after = client->GetDaemonSettings(ctx);
  ASSERT_TRUE(after) << after.error().What();
  EXPECT_EQ(platform::EncodeJson(*after), platform::EncodeJson(off));
  ASSERT_TRUE(after->Sources.Disabled);
  EXPECT_TRUE(after->Sources.Disabled->empty());
  const std::string file = ReadFileText("/etc/velmora/vendaro/vendaro.toml");
  // The trailing quote on brew matches it only where it closes a quoted string, and "= true"
  // catches any switch left on.
  for (const char* gone : {"0 3 * * *", "foo", "brew\"", "map.example.org", "= true"}) {
    EXPECT_EQ(file.find(gone), std::string::npos) << gone << " in\n" << file;
  }
  EXPECT_NE(file.find("disabled = []"), std::string::npos) << file;
}

}  // namespace
}  // namespace vendaro::tests
