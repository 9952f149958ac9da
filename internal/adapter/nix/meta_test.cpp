/*
 * Tests the two caches (search details keyed by index and attribute that go stale after six hours,
 * and package metadata keyed by locked flake URL and attribute), applyMeta, the quoting and
 * expression sent to nix eval, and how the adapter evaluates, refreshes, prunes and enriches
 * search hits. The Caches fixture opens a fresh database in its own temporary directory for each
 * test and removes it afterwards. Backend builds an adapter over a scripted fake nix whose answers
 * are set by pattern and whose calls can be cleared and read back. The details store takes its
 * clock from an assignable now function, so tests age rows without sleeping.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "internal/adapter/nix/es_cache.hpp"
#include "internal/adapter/nix/fake_nix_test.hpp"
#include "internal/adapter/nix/meta_cache.hpp"
#include "internal/adapter/nix/nix.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::nix {
namespace {

using platform::Context;
using testing::Backend;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One background context is shared by every test.
const Context& kCtx = testkit::Background();

class Caches : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X's in place, so the template must be a writable array, not a
    // string literal.
    char tmpl[] = "/tmp/nix-meta-XXXXXX";
    dir_ = mkdtemp(tmpl);
    db_ = storage::Open((dir_ / "state.db").string()).value();
  }
  void TearDown() override {
    (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }
  // Reads the single count cell from the first column of the first row; the table name is joined
  // in as text, so only fixed names are passed.
  int64_t Count(const std::string& table) {
    return db_->Query("SELECT COUNT(*) FROM " + table).value().at(0).at(0).Int();
  }
  std::filesystem::path dir_;
  std::shared_ptr<storage::DB> db_;
};

// A row 5 h 59 min old is served, one at 6 h 1 min is not but stays in the table, a new write
// replaces it in place, and a row whose JSON cannot be decoded reads as a miss.
TEST_F(Caches, DetailsGoStaleAfterSixHours) {
  auto store = newESStore(db_).value();
  ASSERT_NE(store, nullptr);
  int64_t now = 1'000'000;
  // The lambda captures now by reference, so each later change to now moves the store's clock.
  store->now = [&] { return now; };
  api::Package pkg;
  pkg.ID = "hello";
  pkg.Name = "hello";
  pkg.Backend = "nix";
  pkg.Summary = "first";
  store->Put(kCtx, "idx#2", "hello", pkg);

  // 5 h 59 min is 21540 seconds after the write, still under the six-hour limit of 21600.
  now += 5 * 3600 + 59 * 60;
  auto got = store->Get(kCtx, "idx#2", "hello");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Summary, "first");
  // The index name is part of the key: the same attribute under another index misses.
  EXPECT_FALSE(store->Get(kCtx, "other#2", "hello").has_value());

  now += 2 * 60;  // 6 h 1 min
  EXPECT_FALSE(store->Get(kCtx, "idx#2", "hello").has_value());
  EXPECT_EQ(Count("nix_es_cache"), 1);  // stale rows stay

  pkg.Summary = "second";
  store->Put(kCtx, "idx#2", "hello", pkg);
  got = store->Get(kCtx, "idx#2", "hello");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Summary, "second");
  EXPECT_EQ(Count("nix_es_cache"), 1);

  // Corrupting the stored JSON makes Get answer nothing instead of failing.
  ASSERT_TRUE(db_->Exec("UPDATE nix_es_cache SET pkg_json = '{broken'"));
  EXPECT_FALSE(store->Get(kCtx, "idx#2", "hello").has_value());

  // A null database gives a null store rather than an error, which the adapter treats as having no
  // cache.
  EXPECT_EQ(newESStore(nullptr).value(), nullptr);
  EXPECT_EQ(newMetaStore(nullptr).value(), nullptr);
}

// Rows of an index no longer asked (the channel moved on) or of attributes never asked again
// are never replaced; a write drops every stale row, whatever its key.
TEST_F(Caches, DetailsWriteDropsStaleRows) {
  auto store = newESStore(db_).value();
  int64_t now = 1'000'000;
  store->now = [&] { return now; };
  api::Package pkg;
  pkg.ID = "hello";
  store->Put(kCtx, "nixos-24.05#2", "hello", pkg);
  store->Put(kCtx, "nixos-24.05#2", "gone", pkg);
  // 6 h 1 min later both earlier rows are stale, so the write under the new index deletes them and
  // leaves only its own row.
  now += 6 * 3600 + 60;
  store->Put(kCtx, "nixos-24.11#2", "hello", pkg);
  EXPECT_EQ(Count("nix_es_cache"), 1);
  EXPECT_TRUE(store->Get(kCtx, "nixos-24.11#2", "hello").has_value());
}

// A row dated ahead of the clock (written while the clock was set forward, or damaged) is
// stale, and the next write drops it as it drops every stale row.
TEST_F(Caches, DetailsDatedAheadOfTheClockAreStale) {
  auto store = newESStore(db_).value();
  const int64_t now = 1'000'000;
  store->now = [&] { return now; };
  api::Package pkg;
  pkg.ID = "hello";
  // Besides a row one minute ahead, both int64 limits are tried, where plain subtraction from the
  // clock could overflow; each must read as stale.
  for (const int64_t fetched_at :
       {now + 60, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(fetched_at);
    store->Put(kCtx, "idx#2", "hello", pkg);
    // Put always stamps the current time, so the timestamp is rewritten directly in the table.
    ASSERT_TRUE(db_->Exec("UPDATE nix_es_cache SET fetched_at = ?", {fetched_at}));
    EXPECT_FALSE(store->Get(kCtx, "idx#2", "hello").has_value());
    store->Put(kCtx, "idx#2", "other", pkg);
    EXPECT_EQ(Count("nix_es_cache"), 1);
    EXPECT_TRUE(store->Get(kCtx, "idx#2", "other").has_value());
    // Each round starts from an empty table so the count of one holds.
    ASSERT_TRUE(db_->Exec("DELETE FROM nix_es_cache"));
  }
}

TEST_F(Caches, MetadataRoundTripAndBatches) {
  auto store = newMetaStore(db_).value();
  ASSERT_NE(store, nullptr);
  std::map<std::string, nixMeta> metas;
  // The members are, in order, description, long description, homepage, license and maintainers,
  // as the checks below read them.
  metas["a"] = {"desc", "", "https://a.example", "MIT, BSD-3-Clause", {"Ann", "Bob"}};
  metas["b"] = {};
  ASSERT_TRUE(store->PutBatch(kCtx, "github:o/r/1", metas));

  auto a = store->Get(kCtx, "github:o/r/1", "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Description, "desc");
  EXPECT_EQ(a->LongDescription, "");
  EXPECT_EQ(a->Homepage, "https://a.example");
  EXPECT_EQ(a->License, "MIT, BSD-3-Clause");
  EXPECT_THAT(a->Maintainers, ElementsAre("Ann", "Bob"));
  auto b = store->Get(kCtx, "github:o/r/1", "b");
  ASSERT_TRUE(b.has_value());
  EXPECT_THAT(b->Maintainers, IsEmpty());
  // Empty members are stored as SQL NULL, not as empty text or an empty list.
  auto nulls = db_->Query(
      "SELECT COUNT(*) FROM nix_meta_cache WHERE attr = 'b' AND"
      " description IS NULL AND maintainers IS NULL AND homepage IS NULL");
  EXPECT_EQ(nulls.value().at(0).at(0).Int(), 1);
  // Another locked URL of the same repository is a different key and misses.
  EXPECT_FALSE(store->Get(kCtx, "github:o/r/2", "a").has_value());

  // A newer write of the same key replaces the row.
  ASSERT_TRUE(store->PutBatch(kCtx, "github:o/r/1", {{"a", nixMeta{.Description = "new"}}}));
  EXPECT_EQ(store->Get(kCtx, "github:o/r/1", "a")->Description, "new");
  EXPECT_THAT(store->Get(kCtx, "github:o/r/1", "a")->Maintainers, IsEmpty());
  // Two rows remain, a and b: the second write replaced a rather than adding a row.
  EXPECT_EQ(Count("nix_meta_cache"), 2);

  // An empty batch runs nothing: it succeeds even on a closed handle.
  ASSERT_TRUE(db_->Close());
  EXPECT_TRUE(store->PutBatch(kCtx, "f", {}));
  // A non-empty batch on the closed handle fails with the transaction prefix, and a read then
  // misses instead of failing.
  auto st = store->PutBatch(kCtx, "f", metas);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().What().starts_with("nix meta tx: ")) << st.error().What();
  EXPECT_FALSE(store->Get(kCtx, "github:o/r/1", "a").has_value());

  // Building either store on a closed handle fails at its schema step, each with its own message
  // prefix.
  auto schema = newMetaStore(db_);
  ASSERT_FALSE(schema.has_value());
  EXPECT_TRUE(schema.error().What().starts_with("nix meta schema: "));
  auto es_schema = newESStore(db_);
  ASSERT_FALSE(es_schema.has_value());
  EXPECT_TRUE(es_schema.error().What().starts_with("nix es cache schema: "));
}

// An adapter whose database is unusable logs a warning per cache, keeps running without them, and
// its metadata refresh returns success without running nix.
TEST_F(Caches, BackendWithoutUsableDatabase) {
  ASSERT_TRUE(db_->Close());
  platform::CapturingLogger log;
  Backend b;
  b.Build("user", {}, db_, "", log.logger());
  EXPECT_NE(log.Find({"level=WARN", "nix meta cache init failed", "scope=user"}), "");
  EXPECT_NE(log.Find({"level=WARN", "nix search cache init failed", "scope=user"}), "");
  // Calls made while building are cleared so only those of the refresh are counted.
  b.fake.ClearCalls();
  EXPECT_TRUE(b.adapter->refreshMeta(kCtx));  // no store: nothing to do
  EXPECT_THAT(b.fake.Calls(), IsEmpty());
}

// applyMeta fills Summary and Description only where empty, prefers the long description for
// Description, and sets the AppStream developer from maintainers joined with ", " only when none
// is set.
TEST(ApplyMeta, FillsOnlyEmptyMembers) {
  api::Package empty;
  applyMeta(&empty, nixMeta{.Description = "d", .Homepage = "h", .License = "l"});
  EXPECT_EQ(empty.Summary, "d");
  EXPECT_EQ(empty.Description, "d");
  EXPECT_EQ(empty.Homepage, "h");
  EXPECT_EQ(empty.License, "l");
  // With no maintainers no AppStream block is created.
  EXPECT_FALSE(empty.AppStream.has_value());

  api::Package full;
  full.Summary = "own";
  full.AppStream.emplace();
  full.AppStream->Developer = "someone";
  applyMeta(&full,
            nixMeta{.Description = "d", .LongDescription = "long", .Maintainers = {"a", "b"}});
  EXPECT_EQ(full.Summary, "own");
  EXPECT_EQ(full.Description, "long");
  EXPECT_EQ(full.AppStream->Developer, "someone");

  api::Package devs;
  applyMeta(&devs, nixMeta{.Maintainers = {"a", "b"}});
  ASSERT_TRUE(devs.AppStream.has_value());
  EXPECT_EQ(devs.AppStream->Developer, "a, b");

  // An absent metadata value and a null package must both return without effect.
  applyMeta(&devs, std::nullopt);
  applyMeta(nullptr, nixMeta{});
}

TEST(MetaExpr, QuotingKeepsTextLiteral) {
  // Each pair is an input and its expected quoted form; a "$" not followed by "{" passes through
  // unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},  {R"(a"b)", R"("a\"b")"},     {R"(a\b)", R"("a\\b")"},
      {"a${b}", R"("a\${b}")"}, {"a$b {c}", R"("a$b {c}")"}, {"line\nnext", R"("line\nnext")"},
      {"$", R"("$")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(nixQuote(in), want) << in;

  // The flake reference goes through the same quoting, so a quote and "${" in it stay literal.
  const std::string expr = buildMetaExpr("github:o/r/\"${x}", {"hello", "python3Packages.rich"});
  EXPECT_THAT(expr, HasSubstr(R"(builtins.getFlake "github:o/r/\"\${x}")"));
  EXPECT_THAT(expr, HasSubstr(R"([ "hello" "python3Packages.rich" ])"));
  // This expectation holds only on x86_64 builds, since the system comes from the compile-time
  // processor.
  EXPECT_THAT(expr, HasSubstr("sys = \"x86_64-linux\";"));
  EXPECT_TRUE(expr.starts_with("let\n"));
}

// One call evaluates all names; a null answer is dropped, and a JSON null long description decodes
// to an empty string.
TEST(EvalMeta, RunsOneEvaluation) {
  Backend b;
  b.Build("user");
  b.fake.Answer("*eval --json --expr*",
                R"({"hello":{"description":"Hi","longDescription":null,"homepage":"https://h",)"
                R"("license":"GPL-3.0-or-later","maintainers":["Ann"]},"gone":null})");
  b.fake.ClearCalls();
  auto metas = b.adapter->evalFlakeMeta(kCtx, "github:o/r/1", {"hello", "gone"});
  ASSERT_TRUE(metas.has_value()) << metas.error().What();
  // Only "hello" is kept: "gone" was answered null.
  ASSERT_EQ(metas->size(), 1u);
  EXPECT_EQ(metas->at("hello").Description, "Hi");
  EXPECT_EQ(metas->at("hello").LongDescription, "");
  EXPECT_THAT(metas->at("hello").Maintainers, ElementsAre("Ann"));
  ASSERT_EQ(b.fake.Calls().size(), 1u);
  const auto args = b.fake.Calls()[0].args;
  // The whole expression travels as one argument after --expr.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(args.begin(), args.begin() + 3),
              ElementsAre("eval", "--json", "--expr"));
  EXPECT_EQ(args[3], buildMetaExpr("github:o/r/1", {"hello", "gone"}));

  b.fake.ClearCalls();
  // An empty name list returns an empty map without running any process.
  EXPECT_THAT(b.adapter->evalFlakeMeta(kCtx, "f", {}).value(), IsEmpty());
  EXPECT_THAT(b.fake.Calls(), IsEmpty());

  Backend bad;
  bad.Build("user");
  // A JSON array where an object belongs is reported under the parse prefix.
  bad.fake.Answer("*eval --json --expr*", "[]");
  auto parse = bad.adapter->evalFlakeMeta(kCtx, "f", {"x"});
  ASSERT_FALSE(parse.has_value());
  EXPECT_TRUE(parse.error().What().starts_with("nix eval meta parse: "));

  // No answer is registered here, so the fake exits 1 and its stderr is appended after the exit
  // status.
  Backend fails;
  fails.Build("user");
  auto failed = fails.adapter->evalFlakeMeta(kCtx, "f", {"x"});
  ASSERT_FALSE(failed.has_value());
  // The fake's own complaint is the tool's message.
  EXPECT_EQ(failed.error().What(),
            "nix eval meta: exit status 1: no rule for: --extra-experimental-features nix-command "
            "flakes eval --json --expr let");
}

// A package set can make the evaluation print any value where a name belongs; short values
// cost the tree many times their text, so a document of too many is refused before it is
// built, even when every value has the expected shape.
TEST(EvalMeta, OutputOfTooManyValuesIsRefused) {
  Backend b;
  b.Build("user");
  // 20 attributes of 210000 empty maintainer names each: 4.2 million values in 13 MB.
  b.fake.Script("*eval --json --expr*",
                "printf '{'; for i in $(seq 1 20); do [ $i = 1 ] || printf ,;"
                " printf '\"a%d\":{\"maintainers\":[' $i;"
                " yes '\"\"' | head -n 210000 | paste -sd, - | tr -d '\\n'; printf ']}'; done;"
                " printf '}'");
  // Only one name is asked for, yet the size of the printed document alone causes the refusal.
  auto metas = b.adapter->evalFlakeMeta(kCtx, "f", {"a1"});
  ASSERT_FALSE(metas.has_value());
  // The cause is matched with Is, so it survives the wrapping added by evalFlakeMeta.
  EXPECT_TRUE(platform::Is(metas.error(), platform::ErrJsonTooManyItems())) << metas.error().What();
}

// Elements a and b are locked to "good", c to "bad", and d has no URL or original URL, so the
// refresh skips it.
constexpr char kProfile[] = R"({"version":3,"elements":{
  "a":{"attrPath":"legacyPackages.x86_64-linux.a","originalUrl":"flake:nixpkgs","url":"good","storePaths":[]},
  "b":{"attrPath":"legacyPackages.x86_64-linux.b","originalUrl":"flake:nixpkgs","url":"good","storePaths":[]},
  "c":{"attrPath":"legacyPackages.x86_64-linux.c","originalUrl":"flake:other","url":"bad","storePaths":[]},
  "d":{"attrPath":"legacyPackages.x86_64-linux.d","originalUrl":"","url":"","storePaths":[]}}})";

// Two locked URLs give two evaluations; the failing one supplies the returned error, yet the rows
// from "good" are still written.
TEST_F(Caches, RefreshEvaluatesOncePerLockedFlake) {
  platform::CapturingLogger log;
  Backend b;
  b.Build("user", {}, db_, "", log.logger());
  b.fake.Answer("*profile list --json", kProfile);
  b.fake.Answer("*getFlake \"good\"*", R"({"a":{"description":"A"},"b":null})");
  // Exit status 1 with empty stderr, so the error carries no tool summary.
  b.fake.Answer("*getFlake \"bad\"*", "", 1);
  b.fake.Answer("*flake update*", "");
  b.fake.ClearCalls();

  auto st = b.adapter->refreshMeta(kCtx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "nix eval meta: exit status 1");
  EXPECT_NE(log.Find({"level=DEBUG", "nix meta eval failed", "flake=bad"}), "");
  // Only one row: b was answered null and "bad" failed to evaluate.
  EXPECT_EQ(Count("nix_meta_cache"), 1);
  auto rows = db_->Query("SELECT flake_url, attr, description FROM nix_meta_cache").value();
  EXPECT_EQ(rows[0][0].Text(), "good");
  EXPECT_EQ(rows[0][1].Text(), "a");
  EXPECT_EQ(rows[0][2].Text(), "A");
  int evals = 0;
  for (const auto& call : b.fake.Calls()) evals += call.args.at(0) == "eval";
  EXPECT_EQ(evals, 2);

  // The installed list now shows the description; Refresh succeeds all the same.
  auto list = b.adapter->ListInstalled(kCtx);
  ASSERT_TRUE(list.has_value());
  for (const auto& p : *list) {
    if (p.ID == "a") {
      EXPECT_EQ(p.Summary, "A");
    }
  }
  // Refresh reports success even though the metadata refresh failed, and logs a warning instead.
  EXPECT_TRUE(b.adapter->Refresh(kCtx));
  EXPECT_NE(log.Find({"level=WARN", "nix meta refresh had errors", "backend=nix"}), "");
}

// Every update of nixpkgs locks a new revision, and search hits are kept under it: the rows
// of locks no longer in use go at the next refresh, those still read stay.
TEST_F(Caches, RefreshDropsRowsOfLocksNoLongerUsed) {
  Backend b;
  b.Build("user", {}, db_);
  b.fake.Answer("*profile list --json", kProfile);
  b.fake.Answer("*getFlake \"good\"*", R"({"a":{"description":"A"},"b":null})");
  b.fake.Answer("*getFlake \"bad\"*", "", 1);
  // The locked revision makes the current nixpkgs key "github:NixOS/nixpkgs/new", matching one of
  // the seeded rows below.
  b.fake.Answer("*flake metadata flake:nixpkgs --json",
                R"({"revision":"new","locked":{"type":"github","owner":"NixOS",)"
                R"("repo":"nixpkgs","rev":"new"}})");
  auto store = newMetaStore(db_).value();
  const std::map<std::string, nixMeta> one = {{"x", nixMeta{.Description = "X"}}};
  // Rows are seeded under an old lock, the current nixpkgs lock and the installed but failing
  // flake.
  for (const char* flake : {"github:NixOS/nixpkgs/old", "github:NixOS/nixpkgs/new", "bad"}) {
    ASSERT_TRUE(store->PutBatch(kCtx, flake, one));
  }

  (void)b.adapter->refreshMeta(kCtx);
  auto rows = db_->Query("SELECT flake_url, attr FROM nix_meta_cache ORDER BY flake_url").value();
  std::vector<std::string> kept;
  for (const auto& row : rows) kept.push_back(row[0].Text() + " " + row[1].Text());
  // The old lock's row is dropped; "bad" keeps its row because it is still installed although its
  // evaluation failed, and "good a" is the newly written row.
  EXPECT_THAT(kept, ElementsAre("bad x", "github:NixOS/nixpkgs/new x", "good a"));
}

// Of 70 hits only the first 50 are enriched: p10 from the cache, the other 49 by one evaluation
// whose answers are then cached.
TEST_F(Caches, LocalSearchEnrichesTheFirstFifty) {
  platform::CapturingLogger log;
  Backend b;
  b.Build("user", {}, db_, "", log.logger());
  // 70 hits p00..p69, kept in the order nix printed them.
  std::string hits;
  // Doubled braces in the format string print literal braces around each hit's fields.
  for (int i = 0; i < 70; ++i) {
    hits += fmt::format(R"({}"legacyPackages.x86_64-linux.p{:02}":{{"pname":"p{:02}"}})",
                        i == 0 ? "" : ",", i, i);
  }
  b.fake.Answer("*search nixpkgs p --json", "{" + hits + "}");
  b.fake.Answer("*flake metadata flake:nixpkgs --json",
                R"({"locked":{"type":"github","owner":"NixOS","repo":"nixpkgs","rev":"r9"}})");
  // Every attribute asked for gets a description; the names asked for are kept in asked.
  b.fake.Script("*eval --json --expr*",
                "names=$(echo \"$6\" | grep -o '\"p[0-9][0-9]*\"' | tr -d '\"');"
                " echo $names > \"$FAKE_CLI_DIR/asked\"; printf '{'; sep='';"
                " for n in $names; do printf '%s\"%s\":{\"description\":\"evaluated\"}'"
                " \"$sep\" \"$n\"; sep=,; done; printf '}'\n");
  // One hit is in the cache already.
  auto meta = newMetaStore(db_).value();
  // The cached row sits under the locked URL that the flake metadata answer above produces.
  ASSERT_TRUE(
      meta->PutBatch(kCtx, "github:NixOS/nixpkgs/r9", {{"p10", nixMeta{.Description = "cached"}}}));

  auto results = b.adapter->Search(kCtx, "p");
  ASSERT_TRUE(results.has_value()) << results.error().What();
  ASSERT_EQ(results->size(), 70u);
  for (int i = 0; i < 70; ++i) {
    const auto& r = (*results)[i];
    ASSERT_EQ(r.ID, fmt::format("p{:02}", i));
    // p10 keeps its cached text, the others below 50 were evaluated, and hits from 50 on stay
    // empty.
    const std::string want = i == 10 ? "cached" : i < 50 ? "evaluated" : "";
    EXPECT_EQ(r.Summary, want) << r.ID;
  }
  auto asked = platform::fs::ReadFile((b.fake.dir() / "asked").string()).value();
  EXPECT_THAT(asked, HasSubstr("p00 p01"));
  // "p09 p11" adjacent shows the cached p10 was left out of the evaluation.
  EXPECT_THAT(asked, HasSubstr("p09 p11"));
  EXPECT_THAT(asked, HasSubstr("p49\n"));
  // 49 names are asked for: the first fifty minus the cached one.
  EXPECT_EQ(platform::Fields(asked).size(), 49u);
  // 50 rows: the 49 evaluated ones plus the seeded row.
  EXPECT_EQ(Count("nix_meta_cache"), 50);

  // The second search finds all fifty in the cache: no evaluation.
  b.fake.ClearCalls();
  results = b.adapter->Search(kCtx, "p");
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ((*results)[49].Summary, "evaluated");
  // All fifty hits now hit the cache, so no call starts with eval.
  for (const auto& call : b.fake.Calls()) EXPECT_NE(call.args.at(0), "eval");

  // An evaluation failure leaves the hits as they are.
  Backend failing;
  failing.Build("user", {}, db_, "", log.logger());
  failing.fake.Answer("*search nixpkgs q --json", R"({"legacyPackages.x86_64-linux.q":{}})");
  failing.fake.Answer("*flake metadata flake:nixpkgs --json", R"({"revision":"zz"})");
  failing.fake.Answer("*eval*", "", 1);
  auto q = failing.adapter->Search(kCtx, "q");
  ASSERT_TRUE(q.has_value());
  ASSERT_EQ(q->size(), 1u);
  // The search still succeeds; the failed evaluation only leaves the hit bare and logs at debug
  // level.
  EXPECT_EQ(q->front().Summary, "");
  EXPECT_NE(log.Find({"level=DEBUG", "nix search enrich eval failed"}), "");
}

}  // namespace
}  // namespace vendaro::nix
