#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/adapter/xdg/publisher.hpp"
#include "internal/adapter/xdg/test_support.hpp"
#include "internal/adapter/xdg/walk.hpp"

namespace vendaro::xdg {
namespace {

using testing::Entry;
using testing::Tree;

// The backend's directories belong to its user, who may change what stands at an entry's
// path between the publisher's checks of the entry and its read: whatever is swapped in
// then, what is read is the file that passed the checks, never one outside the roots.
TEST(ReadEntryTest, WhatIsSwappedInAfterTheChecksIsNeverRead) {
  const std::string good = Entry("Good", "app"), secret = Entry("Secret", "app");
  struct swapCase {
    const char* name;
    const char* entry;  // below apps/
    std::function<void(const Tree&)> layout, swap;
  };
  const std::vector<swapCase> cases = {
      {"the entry's link retargeted", "app.desktop",
       [&](const Tree& t) {
         t.Write("store/app.desktop", good);
         t.Link(t.Path("store/app.desktop"), "apps/app.desktop");
         t.Link(t.Path("elsewhere/app.desktop"), "apps/.next");
       },
       [](const Tree& t) {
         ASSERT_EQ(::rename(t.Path("apps/.next").c_str(), t.Path("apps/app.desktop").c_str()), 0);
       }},
      {"a directory on the way swapped for a link", "sub/app.desktop",
       [&](const Tree& t) { t.Write("apps/sub/app.desktop", good); },
       [](const Tree& t) {
         ASSERT_EQ(::rename(t.Path("apps/sub").c_str(), t.Path("apps/old").c_str()), 0);
         t.Link(t.Path("elsewhere"), "apps/sub");
       }},
  };
  for (const swapCase& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.Write("elsewhere/app.desktop", secret);
    t.Mkdir("store");
    c.layout(t);
    const std::vector<std::string> roots = {*resolvePath(t.Path("apps")),
                                            *resolvePath(t.Path("store"))};
    int swaps = 0;
    auto content = readEntry(t.Path(std::string("apps/") + c.entry), roots, [&](std::string_view) {
      if (++swaps == 1) c.swap(t);
    });
    EXPECT_EQ(swaps, 1);
    ASSERT_TRUE(content) << content.error().What();
    EXPECT_EQ(*content, good);
  }
}

}  // namespace
}  // namespace vendaro::xdg
