/*
 * Tests the nix Adapter end to end against a scripted nix program (b.fake): each test builds a
 * Backend, gives the program answers or shell scripts keyed by glob patterns over its arguments,
 * runs adapter calls, and checks the recorded argument lists, environments, emitted progress
 * signals and the returned error texts. Answers that construction itself consumes (the channel
 * evaluation, "--version") must be set before Build, and ClearCalls after Build drops that
 * evaluation so later checks see only the calls under test. Tests that need their own limits or
 * program path build the adapter directly through NewWithOptions, where emitter, db and logger may
 * be null.
 */
#include "internal/adapter/nix/nix.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/adapter/nix/config_writer.hpp"
#include "internal/adapter/nix/fake_nix_test.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/testkit/bound.hpp"
#include "internal/testkit/gate.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::nix {
namespace {

using platform::Context;
using testing::Backend;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testkit::Argv;
using testkit::Signal;

// One context for every call; it is never cancelled, so only the cancellation test derives its
// own.
const Context& kCtx = testkit::Background();

// The two arguments cmd puts before everything else; Feature({"store", "gc"}) is four elements,
// and Feature({}) is just the two flags.
std::vector<std::string> Feature(std::vector<std::string> rest) {
  std::vector<std::string> out = {"--extra-experimental-features", "nix-command flakes"};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// "--profile" follows the two words of a "profile" command, while "--impure" follows the
// subcommand pair for "profile add" but the first word for "search"; "profile list" never gets
// "--impure".
TEST(CommandBuilder, ArgumentsAndEnvironment) {
  Backend sys;
  api::NixPolicy unfree;
  unfree.AllowUnfree = true;
  // A policy with a flag set is enough to make construction write the managed file.
  sys.Build("system", unfree);  // writes the managed file
  ASSERT_TRUE(std::filesystem::exists(sys.ConfigFile()));

  auto c = sys.adapter->cmd({"profile", "add", "nixpkgs#hello"});
  EXPECT_EQ(c.program, sys.fake.Program());
  EXPECT_THAT(c.args, ElementsAreArray(
                          Feature({"profile", "add", "--profile", "/nix/var/nix/profiles/default",
                                   "--impure", "nixpkgs#hello"})));
  ASSERT_TRUE(c.env.has_value());
  // NIXPKGS_CONFIG comes last, and the unfree variable appears exactly once.
  EXPECT_EQ(c.env->back(), "NIXPKGS_CONFIG=" + sys.ConfigFile());
  EXPECT_EQ(std::count(c.env->begin(), c.env->end(), "NIXPKGS_ALLOW_UNFREE=1"), 1);

  Backend user;
  user.Build("user", unfree);
  c = user.adapter->cmd({"profile", "add", "nixpkgs#hello"});
  // The user scope gets no "--profile", so nix acts on the user's own profile.
  EXPECT_THAT(c.args, ElementsAreArray(Feature({"profile", "add", "--impure", "nixpkgs#hello"})));
  c = user.adapter->cmd({"search", "nixpkgs", "q", "--json"});
  EXPECT_THAT(c.args, ElementsAreArray(Feature({"search", "--impure", "nixpkgs", "q", "--json"})));
  c = user.adapter->cmd({"profile", "list", "--json"});
  EXPECT_THAT(c.args, ElementsAreArray(Feature({"profile", "list", "--json"})));
  // Even an empty argument list carries the feature flags.
  EXPECT_THAT(user.adapter->cmd({}).args, ElementsAreArray(Feature({})));

  // Not impure, but the variables still go along.
  Backend broken;
  api::NixPolicy p;
  p.AllowBroken = true;
  p.AllowInsecure = true;
  // Broken and insecure are allowed, but "store gc" is not a command that gets "--impure".
  broken.Build("system", p);
  c = broken.adapter->cmd({"store", "gc"});
  EXPECT_THAT(c.args, ElementsAreArray(Feature({"store", "gc"})));
  ASSERT_TRUE(c.env.has_value());
  EXPECT_THAT(*c.env, ::testing::Contains("NIXPKGS_ALLOW_BROKEN=1"));
  EXPECT_THAT(*c.env, ::testing::Contains("NIXPKGS_ALLOW_INSECURE=1"));
  // "profile" commands of the system scope carry the profile even without a subcommand.
  c = broken.adapter->cmd({"profile"});
  EXPECT_THAT(c.args,
              ElementsAreArray(Feature({"profile", "--profile", "/nix/var/nix/profiles/default"})));

  // No flag and no managed file: the environment is inherited as it is.
  Backend plain;
  plain.Build("user");
  // With no flag set the managed file is not written at all.
  EXPECT_FALSE(std::filesystem::exists(plain.ConfigFile()));
  c = plain.adapter->cmd({"profile", "add", "nixpkgs#hello"});
  EXPECT_THAT(c.args, ElementsAreArray(Feature({"profile", "add", "nixpkgs#hello"})));
  EXPECT_FALSE(c.env.has_value());
  // A file there (managed or not) is pointed at, and only that is added.
  std::ofstream(plain.ConfigFile()) << "{ }\n";
  c = plain.adapter->cmd({"profile", "add", "nixpkgs#hello"});
  ASSERT_TRUE(c.env.has_value());
  EXPECT_EQ(c.env->back(), "NIXPKGS_CONFIG=" + plain.ConfigFile());
  // The whole inherited environment plus NIXPKGS_CONFIG: with 30 inherited variables and none of
  // that name the list has 31 entries; if the test process already has NIXPKGS_CONFIG it is
  // replaced, not added.
  EXPECT_EQ(c.env->size(),
            platform::process::Environ().size() + (getenv("NIXPKGS_CONFIG") ? 0 : 1));
}

// A trimmed numeric version names the channel; a suffixed version, empty output or a non-zero exit
// all leave the unstable index. " 25.05\n", for example, trims to 25.05.
TEST(Construction, ChannelDetection) {
  struct Case {
    std::string out;
    int rc;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"24.11", 0, "latest-48-nixos-24.11"},           {" 25.05\n", 0, "latest-48-nixos-25.05"},
      {"24.11pre-git", 0, "latest-48-nixos-unstable"}, {"", 0, "latest-48-nixos-unstable"},
      {"24.11", 1, "latest-48-nixos-unstable"},
  };
  for (const auto& c : cases) {
    Backend b;
    // Set before Build, because construction starts the evaluation at once.
    b.fake.Answer("*eval --raw nixpkgs#lib.version", c.out, c.rc);
    b.Build("user");
    EXPECT_EQ(b.adapter->SearchIndex(), c.want) << c.out << " rc " << c.rc;
    // The evaluation is the only call; SearchIndex waits for it and runs nothing itself.
    ASSERT_EQ(b.fake.Calls().size(), 1u);
    EXPECT_THAT(b.fake.Calls()[0].args, ElementsAre("eval", "--raw", "nixpkgs#lib.version"));
  }

  // An evaluation that outlives its limit is killed, and the index stays the default.
  Backend slow;
  // The version is printed before the sleep, yet a killed evaluation counts as failed, so that
  // output is never used.
  slow.fake.Script("*eval*", "echo 24.11; exec sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  // Built directly so the limit is 200 ms instead of the default 3 s.
  slow.adapter = NewWithOptions("user", nullptr, nullptr, nullptr, {},
                                Options{.config_path = slow.ConfigFile(),
                                        .program = slow.fake.Program(),
                                        .channel_timeout = std::chrono::milliseconds(200)});
  // Well short of the script's 30 s, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // SearchIndex waits for the killed evaluation and then keeps the default.
  EXPECT_EQ(slow.adapter->SearchIndex(), "latest-48-nixos-unstable");
}

// Building the backend does not wait for the channel evaluation; a query made while it runs
// waits for it and asks the index of the channel it found.
TEST(Construction, QueriesWaitForTheChannel) {
  Backend b;
  const std::string gate = (b.fake.dir() / "gate").string();
  // A named pipe: the evaluation's read blocks until the test writes the version into it.
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  // The evaluation blocks until the test writes its answer into the pipe.
  b.fake.Script("*eval --raw nixpkgs#lib.version",
                "read -r v < \"$FAKE_CLI_DIR/gate\"; echo \"$v\"\n");
  b.fake.Answer("*search*", "{}");
  std::mutex mu;
  std::vector<std::string> asked;
  // The search service refuses every request with 503, so Search goes on to a local "nix search"
  // (answered "{}") and still succeeds; the recorded targets show which index was asked.
  auto service = platform::http::httptest::Server::Start(
      [&](const platform::http::httptest::ReceivedRequest& r, std::stop_token) {
        std::lock_guard lock(mu);
        asked.push_back(r.target);
        platform::http::httptest::Reply reply;
        reply.status = 503;
        return reply;
      });
  ASSERT_TRUE(service.has_value());
  // A long limit, so the evaluation cannot time out while the test still holds the pipe.
  b.adapter = NewWithOptions("user", nullptr, nullptr, nullptr, {},
                             Options{.search = {.endpoint = (*service)->URL() + "/backend"},
                                     .config_path = b.ConfigFile(),
                                     .program = b.fake.Program(),
                                     .channel_timeout = std::chrono::seconds(60)});
  // Opened by the query thread just before it calls Search, so the answer is written only once the
  // query is under way or about to start.
  testkit::Gate calling;
  std::optional<platform::Result<std::vector<api::SearchResult>>> found;
  std::thread query([&] {
    calling.Open();
    found = b.adapter->Search(kCtx, "hello");
  });
  ASSERT_TRUE(calling.Pass());
  // Read-write, so the open does not wait for the reader; kept open until the query is done.
  const int fd = open(gate.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Six bytes: the version and its newline.
  ASSERT_EQ(write(fd, "24.11\n", 6), 6);
  query.join();
  close(fd);
  ASSERT_TRUE(found.has_value() && found->has_value());
  {
    std::lock_guard lock(mu);
    // A single request, to the index of the channel the evaluation found, not to the default.
    EXPECT_THAT(asked, ElementsAre("/backend/latest-48-nixos-24.11/_search"));
  }
  EXPECT_EQ(b.adapter->SearchIndex(), "latest-48-nixos-24.11");
  EXPECT_THAT(b.fake.Args(), ElementsAre(Argv{"eval", "--raw", "nixpkgs#lib.version"},
                                         Argv{"search", "nixpkgs", "hello", "--json"}));
}

TEST(Construction, ConfigWrittenAndPolicyPushed) {
  platform::CapturingLogger log;
  Backend b;
  // A file the adapter did not write: construction must not overwrite it and logs a warning that
  // names it unmanaged.
  std::ofstream(b.ConfigFile()) << "# my own\n";
  api::NixPolicy unfree;
  unfree.AllowUnfree = true;
  b.Build("user", unfree, nullptr, "", log.logger());
  EXPECT_NE(log.Find({"level=WARN", "nix config.nix write failed", "scope=user", "unmanaged"}), "");
  // Commands still get the flags.
  auto c = b.adapter->cmd({"profile", "add", "nixpkgs#x"});
  // The flag still reaches nix through the environment although the file was left alone.
  EXPECT_THAT(*c.env, ::testing::Contains("NIXPKGS_ALLOW_UNFREE=1"));

  // Once the user's file is gone, SetPolicy may write its own.
  std::filesystem::remove(b.ConfigFile());
  api::NixPolicy lic;
  lic.AcceptLicense = {"foo"};
  b.adapter->SetPolicy(lic);
  auto text = platform::fs::ReadFile(b.ConfigFile());
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr("  foo.acceptLicense = true;\n"));
  // The new policy replaces the old one outright; the earlier unfree flag does not survive into
  // the file.
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("allowUnfree")));
  // Without "--impure" nix would never read the file.
  c = b.adapter->cmd({"profile", "add", "nixpkgs#x"});
  EXPECT_THAT(c.args, ::testing::Contains("--impure"));
  c = b.adapter->cmd({"profile", "list", "--json"});
  EXPECT_THAT(c.args, ::testing::Not(::testing::Contains("--impure")));

  // An empty policy removes the managed file.
  b.adapter->SetPolicy({});
  EXPECT_FALSE(std::filesystem::exists(b.ConfigFile()));
}

TEST(Operations, CommandLines) {
  Backend b;
  api::NixPolicy unfree;
  unfree.AllowUnfree = true;
  b.Build("system", unfree);
  // "*" answers every call with empty output and success; clearing drops the construction's
  // evaluation.
  b.fake.Answer("*", "");
  b.fake.ClearCalls();
  auto& a = *b.adapter;

  ASSERT_TRUE(a.Install(kCtx, "op", "hello"));
  ASSERT_TRUE(a.InstallBatch(kCtx, "op", {"a", "b.dev"}));
  ASSERT_TRUE(a.Uninstall(kCtx, "op", "hello"));
  ASSERT_TRUE(a.UninstallBatch(kCtx, "op", {"a", "b"}));
  ASSERT_TRUE(a.ApplyUpdate(kCtx, "op", "hello"));
  // An empty batch runs "profile upgrade" with no operands, unlike ApplyAllUpdates, which passes
  // "--all".
  ASSERT_TRUE(a.ApplyUpdateBatch(kCtx, "op", {}));
  ASSERT_TRUE(a.ApplyAllUpdates(kCtx, "op"));
  // Reinstall lists the profile first; the empty listing yields no element, so the remove uses the
  // id and the add falls back to nixpkgs#hello.
  ASSERT_TRUE(a.Reinstall(kCtx, "op", "hello"));
  // Registry commands get neither "--profile" nor "--impure".
  ASSERT_TRUE(a.AddRepository(kCtx, "mine", "github:me/pkgs"));
  ASSERT_TRUE(a.RemoveRepository(kCtx, "mine"));

  const std::string p = "/nix/var/nix/profiles/default";
  EXPECT_THAT(
      b.fake.Args(),
      ElementsAre(Argv{"profile", "add", "--profile", p, "--impure", "nixpkgs#hello"},
                  Argv{"profile", "add", "--profile", p, "--impure", "nixpkgs#a", "nixpkgs#b.dev"},
                  Argv{"profile", "remove", "--profile", p, "--impure", "hello"},
                  Argv{"profile", "remove", "--profile", p, "--impure", "a", "b"},
                  Argv{"profile", "upgrade", "--profile", p, "--impure", "hello"},
                  Argv{"profile", "upgrade", "--profile", p, "--impure"},
                  Argv{"profile", "upgrade", "--profile", p, "--impure", "--all"},
                  Argv{"profile", "list", "--profile", p, "--json"},
                  Argv{"profile", "remove", "--profile", p, "--impure", "hello"},
                  Argv{"profile", "add", "--profile", p, "--impure", "nixpkgs#hello"},
                  Argv{"registry", "add", "mine", "github:me/pkgs"},
                  Argv{"registry", "remove", "mine"}));
  // Every recorded environment, list and registry calls included, shows the unfree flag and the
  // managed file.
  for (const auto& call : b.fake.Calls()) {
    EXPECT_THAT(call.env, ElementsAre("NIXPKGS_ALLOW_UNFREE=1", "NIXPKGS_CONFIG=" + b.ConfigFile()))
        << testkit::Joined(call.args);
  }
}

TEST(Operations, ReinstallPutsThePackageBackWhenTheAddFails) {
  struct Case {
    std::string name;
    bool removes;  // the removal takes hello out of the listing
    int rollback_rc;
    std::string want;
  };
  // nix prints "error: unable to download"; the summary drops the "error:" prefix and follows the
  // command line.
  const std::string add_failed = "nix profile add nixpkgs#hello: unable to download";
  const std::vector<Case> cases = {
      {"rolled back", true, 0, add_failed},
      {"rollback fails", true, 3,
       add_failed +
           " (the removed package could not be put back: nix profile rollback: no previous "
           "generation)"},
      // Nothing was removed, so no generation was made: a step back would undo an older one.
      {"nothing removed", false, 0, add_failed},
  };
  for (const auto& c : cases) {
    Backend b;
    b.Build("user");
    // A marker file: the remove script creates it, and the list script then reports an empty
    // profile, as after a removal that took effect.
    const std::string removed = (b.fake.dir() / "removed").string();
    b.fake.Script("*profile list*", "if [ -e '" + removed +
                                        "' ]; then echo '{\"elements\":{}}'; else echo "
                                        "'{\"elements\":{\"hello\":{}}}'; fi\n");
    b.fake.Script("*profile remove*", c.removes ? "touch '" + removed + "'\n" : "exit 0\n");
    b.fake.Script("*profile add*", "echo 'error: unable to download'; exit 1\n");
    b.fake.Script("*profile rollback*", "echo 'error: no previous generation'; exit " +
                                            std::to_string(c.rollback_rc) + "\n");
    b.fake.ClearCalls();
    auto st = b.adapter->Reinstall(kCtx, "op", "hello");
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().What(), c.want) << c.name;
    // After a failed add the profile is listed again, and a rollback follows only if the package
    // has left the listing.
    std::vector<Argv> want_args = {{"profile", "list", "--json"},
                                   {"profile", "remove", "hello"},
                                   {"profile", "add", "nixpkgs#hello"},
                                   {"profile", "list", "--json"}};
    if (c.removes) want_args.push_back({"profile", "rollback"});
    EXPECT_THAT(b.fake.Args(), ElementsAreArray(want_args)) << c.name;
  }

  // A failed removal changes nothing and is not followed by anything.
  Backend b;
  b.Build("user");
  // A failed removal is neither followed by an add nor by a rollback.
  b.fake.Answer("*profile remove*", "", 1);
  b.fake.ClearCalls();
  ASSERT_FALSE(b.adapter->Reinstall(kCtx, "op", "hello").has_value());
  EXPECT_THAT(b.fake.Args(),
              ElementsAre(Argv{"profile", "list", "--json"}, Argv{"profile", "remove", "hello"}));
}

// nix warns about a removal that matched nothing and exits 0 (its text as nix 2.8 prints
// it); the removal then fails, and so does a reinstall, before anything is added.
TEST(Operations, RemovalThatMatchedNothingIsPackageNotFound) {
  // The warning nix gives for an id that matched no element.
  auto unmatched = [](const std::string& name) {
    return "warning: '" + name + "' does not match any packages\n";
  };
  const std::string hint = "warning: Use 'nix profile list' to see the current profile.\n";
  struct Case {
    std::string name;
    std::function<platform::Status(Adapter&)> run;
    std::string out;
    std::string want;  // empty: success
  } cases[] = {
      {"single", [](Adapter& a) { return a.Uninstall(kCtx, "op", "hello"); },
       "removed 0 packages, kept 2 packages\n" + unmatched("hello") + hint,
       "package not found: hello"},
      {"batch, one missing",
       [](Adapter& a) {
         return a.UninstallBatch(kCtx, "op", {"a", "b"});
       },
       "removed 1 packages, kept 1 packages\n" + unmatched("b") + hint, "package not found: b"},
      {"reinstall", [](Adapter& a) { return a.Reinstall(kCtx, "op", "hello"); },
       unmatched("hello") + hint, "package not found: hello"},
      {"removed", [](Adapter& a) { return a.Uninstall(kCtx, "op", "hello"); },
       "removed 1 packages, kept 1 packages\n", ""},
      // Another matcher's warning is not about this id.
      {"other warning", [](Adapter& a) { return a.Uninstall(kCtx, "op", "hello"); },
       unmatched("hello.out") + "warning: 'hello' is odd\n", ""},
  };
  for (const auto& c : cases) {
    Backend b;
    b.Build("user");
    b.fake.Answer("*profile remove*", c.out);
    b.fake.Answer("*", "");
    auto st = c.run(*b.adapter);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().What();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().What(), c.want) << c.name;
    EXPECT_TRUE(platform::Is(st.error(), api::ErrPackageNotFound())) << c.name;
    // None of the cases reaches an add, the reinstall included.
    for (const auto& args : b.fake.Args()) {
      EXPECT_THAT(args, ::testing::Not(::testing::Contains("add"))) << c.name;
    }
  }
}

// An element installed from a flake of the user's own is reinstalled from that flake and
// attribute path, never swapped for nixpkgs' package of the same name.
TEST(Operations, ReinstallUsesTheElementsOwnFlake) {
  Backend b;
  b.Build("user");
  // The add joins the element's originalUrl and attrPath with "#"; the locked url is not used, and
  // the remove names the element's key.
  b.fake.Answer("*profile list*", R"({"version":2,"elements":{
    "tool":{"originalUrl":"github:me/pkgs","url":"github:me/pkgs/abc","attrPath":"packages.x86_64-linux.tool","storePaths":[]},
    "hello":{"originalUrl":"flake:nixpkgs","url":"github:NixOS/nixpkgs/def","attrPath":"legacyPackages.x86_64-linux.hello","storePaths":[]}}})");
  b.fake.Answer("*", "");
  b.fake.ClearCalls();
  ASSERT_TRUE(b.adapter->Reinstall(kCtx, "op", "tool"));
  ASSERT_TRUE(b.adapter->Reinstall(kCtx, "op", "hello"));
  EXPECT_THAT(
      b.fake.Args(),
      ElementsAre(Argv{"profile", "list", "--json"}, Argv{"profile", "remove", "tool"},
                  Argv{"profile", "add", "github:me/pkgs#packages.x86_64-linux.tool"},
                  Argv{"profile", "list", "--json"}, Argv{"profile", "remove", "hello"},
                  Argv{"profile", "add", "flake:nixpkgs#legacyPackages.x86_64-linux.hello"}));
}

TEST(Operations, ArgumentsThatLookLikeOptionsAreRefused) {
  Backend b;
  b.Build("user");
  b.fake.Answer("*", "");
  b.fake.ClearCalls();
  auto& a = *b.adapter;
  // Each of these has an id, name or URL starting with "-"; in the batches the check fails even
  // when an earlier member is acceptable.
  const std::vector<platform::Status> refused = {
      a.Install(kCtx, "op", "--file"),        a.InstallBatch(kCtx, "op", {"ok", "-x"}),
      a.Uninstall(kCtx, "op", "--all"),       a.UninstallBatch(kCtx, "op", {"--all"}),
      a.ApplyUpdate(kCtx, "op", "--all"),     a.ApplyUpdateBatch(kCtx, "op", {"a", "--impure"}),
      a.Reinstall(kCtx, "op", "-r"),          a.AddRepository(kCtx, "--override", "x"),
      a.AddRepository(kCtx, "x", "--option"), a.RemoveRepository(kCtx, "-x"),
  };
  for (const auto& st : refused) {
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().What(), HasSubstr("must not begin with \"-\""));
  }
  // No command ran at all, so every refusal comes before any call.
  EXPECT_THAT(b.fake.Calls(), IsEmpty());
}

TEST(Runner, ProgressAndErrorTexts) {
  struct Case {
    std::string name;
    std::string script;
    std::string want;
  };
  const std::string long_line(50000, 'z');
  // Each iteration prints 1000 bytes of "y" and a newline, 1001 bytes. With the 13-byte "error:
  // early\n" first, 32 lines make 32045 bytes, within the 32768-byte tail; 33 make 33046, and the
  // error line has left it.
  const auto lines_of_1000 = [](int n) {
    return "for i in $(seq " + std::to_string(n) + "); do printf '%01000d\\n' 0 | tr 0 y; done";
  };
  // Standard output and error both reach the tail. Lines starting "error:", after leading spaces,
  // win: "warning: dirty" is ignored, the bare "error:" is empty and dropped, and "  error: y"
  // gives "y".
  const std::vector<Case> cases = {
      {"error lines",
       "echo 'warning: dirty'; echo 'error: builder failed' >&2; echo 'error:';"
       " echo '  error: y'; exit 1",
       "nix profile add nixpkgs#x: builder failed; y"},
      {"last three lines", "printf 'one\\ntwo\\n\\nthree\\nfour\\nfive\\n\\n'; exit 2",
       "nix profile add nixpkgs#x: three; four; five"},
      {"no output", "exit 3", "nix profile add nixpkgs#x: exit status 3"},
      {"one long line", "printf '" + long_line + "'; exit 1",
       "nix profile add nixpkgs#x: " + long_line.substr(0, 400) + "\u2026"},
      // The tail holds the last 32 KiB: an error line followed by 32 lines of 1000 bytes is
      // still in it, one followed by 33 such lines is not.
      {"error within the tail", "echo 'error: early'; " + lines_of_1000(32) + "; exit 1",
       "nix profile add nixpkgs#x: early"},
      {"error beyond the tail", "echo 'error: early'; " + lines_of_1000(33) + "; exit 1",
       "nix profile add nixpkgs#x: " + std::string(400, 'y') + "\u2026"},
  };
  // Every case uses id x, so each error text starts with the command line "nix profile add
  // nixpkgs#x".
  for (const auto& c : cases) {
    Backend b;
    b.Build("user");
    b.fake.Script("*profile add*", c.script);
    auto st = b.adapter->Install(kCtx, "op-1", "x");
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().What(), c.want) << c.name;
  }

  Backend b;
  b.Build("user");
  // Each line becomes one progress status: surrounding spaces and the carriage return are trimmed,
  // a blank line stays an empty status, and standard error counts too; the percentage is always 0.
  b.fake.Script("*profile add*", "echo '  copying path  '; printf 'a\\r\\n\\n'; echo done >&2\n");
  ASSERT_TRUE(b.adapter->Install(kCtx, "op-2", "x"));
  std::vector<std::string> statuses;
  for (const auto& s : b.emitter->SignalsFor("op-2")) {
    EXPECT_EQ(s.kind, Signal::Kind::kProgress);
    EXPECT_EQ(s.progress, 0);
    statuses.push_back(s.status);
  }
  EXPECT_THAT(statuses, ElementsAre("copying path", "a", "", "done"));
}

TEST(Runner, ManyLinesKeepOnlyTheTail) {
  Backend b;
  b.Build("user");
  // 20 000 lines after an early error line that must have left the tail by the end.
  b.fake.Script("*profile upgrade*",
                "echo 'error: early'; seq 0 19999 | sed 's/^/line /'; exit 1\n");
  auto st = b.adapter->ApplyAllUpdates(kCtx, "op");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "nix profile upgrade --all: line 19997; line 19998; line 19999");
  // One progress signal per line: the error line and the 20 000 numbered ones.
  EXPECT_EQ(b.emitter->SignalsFor("op").size(), 20001u);
}

TEST(Runner, LicenceRefusalWins) {
  Backend b;
  b.Build("user");
  // A licence refusal becomes a LicenseAcceptanceError naming the package, rather than the usual
  // summary of the error lines.
  b.fake.Script("*profile add*",
                "echo 'error: Package foo-1.0 has an unfree license, refusing'\n"
                "echo '  foo.acceptLicense = true;'\nexit 1\n");
  auto st = b.adapter->Install(kCtx, "op", "foo");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "nix: license acceptance required for: foo");
  const auto* lic = platform::As<api::LicenseAcceptanceError>(st.error());
  ASSERT_NE(lic, nullptr);
  EXPECT_THAT(lic->Packages, ElementsAre("foo"));
}

// Behaves like nix on impurity: the managed file is read only by an impure evaluation.
constexpr char kLicenceGate[] = R"(impure=no
for a in "$@"; do [ "$a" = --impure ] && impure=yes; done
if [ "$impure" = yes ] && [ -n "$NIXPKGS_CONFIG" ] &&
   grep -q '^  foo.acceptLicense = true;$' "$NIXPKGS_CONFIG"; then
  echo "installed foo"; exit 0
fi
echo "error: Package 'foo-1.0' has a license that must be accepted. Add to config.nix:"
echo "         foo.acceptLicense = true;"
exit 1
)";

// The first install fails as nix would, because nothing was accepted; the second runs after
// SetPolicy has written the acceptance and uses "--impure".
TEST(Licence, AcceptedLicenceTakesEffect) {
  Backend b;
  b.Build("user");
  b.fake.Script("*profile add*", kLicenceGate);
  auto first = b.adapter->Install(kCtx, "op-1", "foo");
  ASSERT_FALSE(first.has_value());
  const auto* lic = platform::As<api::LicenseAcceptanceError>(first.error());
  ASSERT_NE(lic, nullptr) << first.error().What();
  EXPECT_THAT(lic->Packages, ElementsAre("foo"));

  // What the facade's AcceptNixLicense pushes: the live policy with the name added.
  api::NixPolicy accepted;
  accepted.AcceptLicense = lic->Packages;
  b.adapter->SetPolicy(accepted);
  auto second = b.adapter->Install(kCtx, "op-2", "foo");
  ASSERT_TRUE(second.has_value()) << second.error().What();
  EXPECT_THAT(b.fake.Calls().back().args, ::testing::Contains("--impure"));
  // Only NIXPKGS_CONFIG is set, because accepting a licence sets no allow variable.
  EXPECT_THAT(b.fake.Calls().back().env, ElementsAre("NIXPKGS_CONFIG=" + b.ConfigFile()));
}

// Two threads set different policies at once, 300 times; whichever ends up live, the file must be
// exactly renderConfig of that policy, never the other's or a mixture.
TEST(Licence, ConcurrentPolicyChangesLeaveTheWinnerInTheFile) {
  Backend b;
  b.Build("user");
  api::NixPolicy unfree, broken;
  unfree.AllowUnfree = true;
  unfree.AcceptLicense = {"a"};
  broken.AllowBroken = true;
  broken.AcceptLicense = {"b"};
  for (int run = 0; run < 300; ++run) {
    testkit::Gate start;
    std::thread other([&] {
      start.Pass();
      b.adapter->SetPolicy(broken);
    });
    // The other thread is already waiting at the gate before both are released, so the two calls
    // overlap as closely as possible.
    ASSERT_TRUE(start.WaitArrivals(1));
    start.Open();
    b.adapter->SetPolicy(unfree);
    other.join();
    // The live policy shows in a command's environment; the file must be that policy's.
    const auto env = b.adapter->cmd({"store", "gc"}).env.value();
    const bool unfree_won =
        std::find(env.begin(), env.end(), "NIXPKGS_ALLOW_UNFREE=1") != env.end();
    ASSERT_EQ(platform::fs::ReadFile(b.ConfigFile()).value_or(""),
              renderConfig(unfree_won ? unfree : broken))
        << "run " << run;
  }
}

TEST(Runner, CancelKillsTheProcessGroup) {
  Backend b;
  b.Build("user");
  const std::string pidfile = (b.fake.dir() / "child.pid").string();
  // The script puts a sleep in the background, records its pid and prints "started"; the first
  // progress signal, that line, triggers the cancellation.
  b.fake.Script("*profile add*", "sleep 60 & echo $! > " + pidfile + "; echo started; wait\n");
  auto [ctx, cancel] = platform::WithCancel(kCtx);
  std::thread canceller([&, cancel = cancel] {
    b.emitter->WaitUntil([](const auto& sigs) { return !sigs.empty(); });
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = b.adapter->Install(ctx, "op", "x");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_FALSE(st.has_value());
  // The error keeps the command line and the summary of what was printed before the kill.
  EXPECT_THAT(st.error().What(), HasSubstr("nix profile add nixpkgs#x: started"));
  auto pid_text = platform::fs::ReadFile(pidfile);
  ASSERT_TRUE(pid_text.has_value());
  const pid_t child = std::stoi(*pid_text);
  // The background child was in the group: it is gone (or a zombie of init's) soon.
  bool gone = false;
  const auto deadline = std::chrono::steady_clock::now() + testkit::Bound(testkit::kBound);
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    // Gone means the stat file is unreadable or shows the zombie state.
    gone = !std::getline(stat, line) || line.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

TEST(Runner, StartFailure) {
  Backend b;
  b.Build("user");
  // Rebuilt with a program that does not exist, so the command cannot be started.
  b.adapter = NewWithOptions("user", b.emitter, nullptr, nullptr, {},
                             Options{.config_path = b.ConfigFile(), .program = "/nonexistent/nix"});
  auto st = b.adapter->Install(kCtx, "op", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().What().starts_with("nix start: ")) << st.error().What();
}

TEST(Repositories, ListParsesRegistry) {
  Backend b;
  b.Build("user");
  // Lines with fewer than three fields and blank lines are skipped; the name loses its "flake:"
  // prefix, and the URL is the rest of the line, trimmed, inner spaces kept.
  b.fake.Answer("*registry list",
                "global flake:nixpkgs github:NixOS/nixpkgs/nixpkgs-unstable\n"
                "  user flake:mine path:/srv/my flake  \n"
                "system onlytwo\n\n"
                "global  plain  git+https://example.org/x\n");
  auto repos = b.adapter->ListRepositories(kCtx);
  ASSERT_TRUE(repos.has_value()) << repos.error().What();
  ASSERT_EQ(repos->size(), 3u);
  EXPECT_EQ((*repos)[0].ID, "nixpkgs");
  EXPECT_EQ((*repos)[0].Name, "nixpkgs");
  EXPECT_EQ((*repos)[0].URL, "github:NixOS/nixpkgs/nixpkgs-unstable");
  EXPECT_EQ((*repos)[0].Backend, "nix");
  // The scope is the adapter's own ("user"), whatever the line's first field says.
  EXPECT_EQ((*repos)[0].Scope, "user");
  EXPECT_TRUE((*repos)[0].Enabled);
  EXPECT_EQ((*repos)[1].Name, "mine");
  EXPECT_EQ((*repos)[1].URL, "path:/srv/my flake");
  EXPECT_EQ((*repos)[2].Name, "plain");

  Backend failing;
  failing.Build("user");
  failing.fake.Answer("*registry *", "", 4);
  auto none = failing.adapter->ListRepositories(kCtx);
  ASSERT_FALSE(none.has_value());
  // The listing's error names its command; the add's error is the bare exit status.
  EXPECT_EQ(none.error().What(), "nix registry list: exit status 4");
  auto add = failing.adapter->AddRepository(kCtx, "a", "b");
  ASSERT_FALSE(add.has_value());
  EXPECT_EQ(add.error().What(), "exit status 4");
}

TEST(Clean, HistoryAndCollection) {
  struct Case {
    int64_t days;
    std::vector<Argv> want;
  };
  // A negative age keeps all history, 0 wipes it all, and 7 passes "--older-than 7d"; a collection
  // always follows.
  const std::vector<Case> cases = {
      {-1, {{"store", "gc"}}},
      {0,
       {{"profile", "wipe-history", "--profile", "/nix/var/nix/profiles/default"},
        {"store", "gc"}}},
      {7,
       {{"profile", "wipe-history", "--profile", "/nix/var/nix/profiles/default", "--older-than",
         "7d"},
        {"store", "gc"}}},
  };
  for (const auto& c : cases) {
    Backend b;
    api::NixPolicy p;
    p.KeepHistoryDays = c.days;
    b.Build("system", p);
    b.fake.Answer("*", "");
    b.fake.ClearCalls();
    ASSERT_TRUE(b.adapter->Clean(kCtx)) << c.days;
    EXPECT_EQ(b.fake.Args(), c.want) << c.days;
  }

  Backend b;
  b.Build("user");
  // With the default policy the user scope also wipes history first, and its failure stops Clean.
  b.fake.Answer("*profile wipe-history*", "", 1);
  b.fake.ClearCalls();
  auto st = b.adapter->Clean(kCtx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "nix wipe-history: exit status 1");
  EXPECT_EQ(b.fake.Calls().size(), 1u);  // no collection after a failed wipe

  Backend gc;
  gc.Build("user");
  gc.fake.Answer("*profile*", "");
  gc.fake.Answer("*store gc", "", 2);
  st = gc.adapter->Clean(kCtx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "nix store gc: exit status 2");

  auto missing =
      NewWithOptions("user", nullptr, nullptr, nullptr, {},
                     Options{.config_path = gc.ConfigFile(), .program = "/nonexistent/nix"});
  // With the program missing, Clean fails as ErrBackendUnavailable.
  st = missing->Clean(kCtx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(platform::Is(st.error(), api::ErrBackendUnavailable()));
}

TEST(Refresh, AlwaysSucceeds) {
  platform::CapturingLogger log;
  Backend b;
  // Set before Build, as later checks look only at the calls made after clearing.
  b.fake.Answer("*flake update*", "", 1);
  b.Build("user", {}, nullptr, "", log.logger());
  b.fake.ClearCalls();
  EXPECT_TRUE(b.adapter->Refresh(kCtx));
  ASSERT_FALSE(b.fake.Calls().empty());
  EXPECT_THAT(b.fake.Calls()[0].args, ElementsAre("flake", "update", "--flake", "flake:nixpkgs"));
  // The failed update is only logged; Refresh still reports success.
  EXPECT_NE(log.Find({"level=WARN", "nix flake update failed", "backend=nix"}), "");
}

TEST(Info, VersionAndAvailability) {
  struct Case {
    std::string out;
    int rc;
    bool available;
    std::string version;
  };
  // A version is taken only from the "nix (Nix) X" form; "nix 2.3" is available with no version,
  // and a non-zero exit means unavailable.
  const std::vector<Case> cases = {
      {"nix (Nix) 2.24.10\n", 0, true, "2.24.10"},
      {"nix 2.3\n", 0, true, ""},
      {"nix (Nix) 2.24.10\n", 1, false, ""},
  };
  for (const auto& c : cases) {
    Backend b;
    b.fake.Answer("--version", c.out, c.rc);
    b.Build("system");
    b.fake.ClearCalls();
    const auto info = b.adapter->Info(kCtx);
    EXPECT_EQ(info.Backend, "nix");
    EXPECT_EQ(info.Scope, "system");
    EXPECT_EQ(info.Available, c.available) << c.out;
    EXPECT_EQ(info.Version, c.version) << c.out;
    // Info runs "--version" itself, once, after construction.
    ASSERT_EQ(b.fake.Calls().size(), 1u);
    EXPECT_THAT(b.fake.Calls()[0].args, ElementsAre("--version"));
  }
}

TEST(Probes, CapabilitiesFound) {
  Backend b;
  b.Build("user");
  std::shared_ptr<port::Backend> backend = b.adapter;
  // The capabilities the services look for by cast: batches and policy setting are offered, addon
  // listing and ref installation are not.
  EXPECT_NE(std::dynamic_pointer_cast<port::BatchBackend>(backend), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<service::NixPolicySetter>(backend), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<service::AddonLister>(backend), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<port::RefInstaller>(backend), nullptr);
}

}  // namespace
}  // namespace vendaro::nix
