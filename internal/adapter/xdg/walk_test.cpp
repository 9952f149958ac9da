/*
 * Checks relPath over a table of cases, the name helpers, and walkTree's byte order, depth limit,
 * unfollowed links and report of a missing root through on_error.
 */
#include "internal/adapter/xdg/walk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/xdg/test_support.hpp"

namespace vendaro::xdg {
namespace {

using ::testing::ElementsAre;
using testing::Tree;

TEST(PathTest, CleanRelAndNames) {
  struct Rel {
    const char* base;
    const char* target;
    const char* want;  // "!" for a failure
  } rels[] = {
      {"/s/icons", "/s/icons", "."},        {"/s/icons", "/s/icons/hicolor/48x48", "hicolor/48x48"},
      {"/s/icons", "/s/other", "../other"}, {"/s/icons/", "/s/icons/../icons/a", "a"},
      {"/s/icons", "/", "../.."},           {"/s/icons", "rel", "!"}};
  for (const Rel& r : rels) {
    auto got = relPath(r.base, r.target);
    if (std::string(r.want) == "!") {
      EXPECT_FALSE(got) << r.target;
    } else {
      ASSERT_TRUE(got) << r.target;
      EXPECT_EQ(*got, r.want) << r.target;
    }
  }

  EXPECT_EQ(withoutExt("app.png"), "app");
  EXPECT_EQ(withoutExt("app.tar.gz"), "app.tar");
  EXPECT_EQ(withoutExt("app"), "app");
  EXPECT_EQ(joinPath("/nix/p/", "share/icons"), "/nix/p/share/icons");
}

TEST(WalkTreeTest, OrderDepthAndLinks) {
  Tree t;
  t.Write("root/b/1/2/deep", "");
  t.Write("root/a", "");
  t.Write("outside/hidden", "");
  // c points at a directory beside root, so any entry "c/hidden" would mean the link was followed.
  t.Link(t.Path("outside"), "root/c");
  std::vector<std::string> seen;
  auto st = walkTree(
      t.Path("root"), 2, [&](const TreeEntry& e) { seen.push_back(e.rel); },
      [](const std::string&, const platform::Error&) { return OnError::kFail; });
  ASSERT_TRUE(st) << st.error().What();
  // b/1/2 is listed but, at depth 3, not entered; the link c is never followed.
  EXPECT_THAT(seen, ElementsAre("a", "b", "b/1", "b/1/2", "c"));

  std::vector<std::string> errors;
  st = walkTree(
      t.Path("none"), 2, [&](const TreeEntry&) {},
      [&](const std::string& rel, const platform::Error& err) {
        errors.push_back(rel + " " + err.What());
        return OnError::kStop;
      });
  // kStop turns the failure to open the root into success, after one on_error call with ".".
  ASSERT_TRUE(st);
  EXPECT_THAT(errors, ElementsAre(". open " + t.Path("none") + ": no such file or directory"));
}

}  // namespace
}  // namespace vendaro::xdg
