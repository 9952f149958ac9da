// The metadata expression and the Nix string quoting evaluated by a real nix, offline: a tiny
// local flake and a store of the test's own. Skipped where no nix is installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/adapter/nix/config_writer.hpp"
#include "internal/adapter/nix/nix.hpp"
#include "internal/platform/json.hpp"
#include "internal/platform/process/process.hpp"

namespace vendaro::nix {
namespace {

using platform::Context;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kFlake[] = R"({
  outputs = { self }: {
    legacyPackages.x86_64-linux = {
      hello = {
        meta = {
          description = "Hi";
          homepage = [ "https://h" "https://i" ];
          license = [ { shortName = "MIT"; } { fullName = "Custom"; } { } ];
          maintainers = [ { name = "Ann"; } { email = "b@x"; } { } ];
        };
      };
      bare = { };
      single = {
        meta = {
          license = { fullName = "Solo"; };
          homepage = "https://s";
          longDescription = "Long";
        };
      };
      over = { meta.description = "legacy"; };
      nested = { inner = { meta.description = "deep"; }; };
    };
    packages.x86_64-linux.over = { meta.description = "from packages"; };
  };
}
)";

class RealNix : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::process::LookPath("nix")) GTEST_SKIP() << "no nix installed";
    char tmpl[] = "/tmp/nix-real-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ / "flake");
    std::ofstream(dir_ / "flake/flake.nix") << kFlake;
    Save("HOME", (dir_ / "home").string());
    Save("XDG_CACHE_HOME", (dir_ / "cache").string());
    Save("NIX_CONFIG",
         "experimental-features = nix-command flakes\nstore = " + (dir_ / "root").string() +
             "\nbuild-users-group =\nflake-registry = " + (dir_ / "no-registry.json").string() +
             "\nsubstituters =\n");
    // The search service is never asked here; its endpoint is one no request can go to.
    adapter_ = NewWithOptions("user", nullptr, nullptr, nullptr, {},
                              Options{.search = {.endpoint = "none:"},
                                      .config_path = (dir_ / "config.nix").string(),
                                      .channel_timeout = std::chrono::seconds(2)});
    // The channel evaluation runs in the background; it ends before the tests use the store
    // and change the environment back.
    (void)adapter_->SearchIndex();
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    if (!dir_.empty()) {
      // The store's files are read-only.
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
           it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
      std::filesystem::remove_all(dir_, ec);
    }
  }
  void Save(const std::string& name, const std::string& value) {
    const char* old = getenv(name.c_str());
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    setenv(name.c_str(), value.c_str(), 1);
  }
  // The locked reference of the test flake ("path:...?narHash=...").
  std::string Locked() {
    auto out =
        adapter_->capture(Context::Background(),
                          {"flake", "metadata", "path:" + (dir_ / "flake").string(), "--json"});
    EXPECT_TRUE(out.has_value()) << out.error().What();
    if (!out) return "";
    auto j = platform::ParseJson(*out);
    EXPECT_TRUE(j.has_value());
    return j ? (*j)["url"].get<std::string>() : "";
  }

  std::filesystem::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::shared_ptr<Adapter> adapter_;
};

TEST_F(RealNix, MetadataExpressionEvaluates) {
  const std::string locked = Locked();
  ASSERT_NE(locked, "");
  auto metas = adapter_->evalFlakeMeta(Context::Background(), locked,
                                       {"hello", "bare", "single", "over", "nested.inner", "gone"});
  ASSERT_TRUE(metas.has_value()) << metas.error().What();

  std::vector<std::string> found;
  for (const auto& [attr, m] : *metas) found.push_back(attr);
  EXPECT_THAT(found, ElementsAre("bare", "hello", "over", "single"));

  const auto& hello = metas->at("hello");
  EXPECT_EQ(hello.Description, "Hi");
  EXPECT_EQ(hello.Homepage, "https://h");
  EXPECT_EQ(hello.License, "MIT, Custom");
  EXPECT_THAT(hello.Maintainers, ElementsAre("Ann", "b@x"));

  const auto& bare = metas->at("bare");
  EXPECT_EQ(bare.Description, "");
  EXPECT_EQ(bare.License, "");
  EXPECT_THAT(bare.Maintainers, IsEmpty());

  const auto& single = metas->at("single");
  EXPECT_EQ(single.License, "Solo");
  EXPECT_EQ(single.Homepage, "https://s");
  EXPECT_EQ(single.LongDescription, "Long");

  EXPECT_EQ(metas->at("over").Description, "from packages");
}

TEST_F(RealNix, QuotedTextsStayLiteral) {
  const std::vector<std::string> texts = {
      "plain", "a\"b",       "back\\slash", "${builtins.currentSystem}",
      "$${x}", "two\nlines", "end$",        "\\${x}"};
  // One evaluation of a list of all of them (nix takes a while to start).
  std::string list = "[";
  for (const auto& text : texts) list += " " + nixQuote(text);
  list += " ]";
  auto out = adapter_->capture(Context::Background(), {"eval", "--json", "--expr", list});
  ASSERT_TRUE(out.has_value()) << list << ": " << out.error().What();
  auto j = platform::ParseJson(*out);
  ASSERT_TRUE(j.has_value()) << *out;
  EXPECT_EQ(j->get<std::vector<std::string>>(), texts);
}

// Every accepted name gives a file nix can parse (a bare "-y.acceptLicense" would break every
// later command).
TEST_F(RealNix, RenderedConfigParses) {
  if (!platform::process::LookPath("nix-instantiate")) GTEST_SKIP() << "no nix-instantiate";
  api::NixPolicy p;
  p.AllowUnfree = true;
  p.AllowBroken = true;
  p.AcceptLicense = {"-y",  "7zz", "if",          "in", "or", "rec", "foo", "foo-bar",
                     "_x1", "a__", "android_sdk", "-",  "9",  "--",  "let", "with"};
  const auto file = dir_ / "parse.nix";
  std::ofstream(file) << renderConfig(p);
  platform::process::Command c;
  c.program = "nix-instantiate";
  c.args = {"--parse", file.string()};
  auto out = platform::process::Output(Context::Background(), std::move(c));
  ASSERT_TRUE(out.has_value())
      << renderConfig(p) << out.error().What() << ": "
      << platform::As<platform::process::ExitStatus>(out.error())->stderr_text;
}

// The adapter's reading of "nix profile list --json" against the installed nix: an empty
// profile where nix has the option, and an error naming it where it has not (before 2.9).
TEST_F(RealNix, ProfileList) {
  platform::process::Command probe;
  probe.program = "nix";
  probe.args = {"profile", "list", "--help"};
  probe.stdout_mode = platform::process::Stdout::kPipe;
  auto help = platform::process::CombinedOutput(Context::Background(), std::move(probe));
  const bool has_json = help && help->find("--json") != std::string::npos;
  auto installed = adapter_->ListInstalled(Context::Background());
  if (!has_json) {
    ASSERT_FALSE(installed.has_value());
    EXPECT_THAT(installed.error().What(), ::testing::HasSubstr("'--json'"));
    GTEST_SKIP() << "this nix has no \"profile list --json\"; the listing is an error as it "
                    "should be: "
                 << installed.error().What();
  }
  ASSERT_TRUE(installed.has_value()) << installed.error().What();
  EXPECT_THAT(*installed, IsEmpty());
}

}  // namespace
}  // namespace vendaro::nix
