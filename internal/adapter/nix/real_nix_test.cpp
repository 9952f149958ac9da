// The metadata expression and the Nix string quoting evaluated by a real nix, offline: a tiny
// local flake and a store of the test's own. Skipped where no nix is installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace vendaro::nix
