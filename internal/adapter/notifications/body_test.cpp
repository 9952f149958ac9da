/*
 * Table tests of formatBody, covering the three-item limit, grouping, order and escaping, and of
 * the singular and plural of updatesSummary.
 */
#include "internal/adapter/notifications/body.hpp"

#include <gtest/gtest.h>

namespace vendaro::notifications {
namespace {

// Builds an update whose package id equals its name; the scope defaults to user.
api::UpdateInfo Update(std::string backend, std::string name, std::string version = "",
                       std::string scope = "user") {
  api::UpdateInfo u;
  // Copied before name is moved into Name on the next line.
  u.PackageID = name;
  u.Name = std::move(name);
  u.Backend = std::move(backend);
  u.Scope = std::move(scope);
  u.NewVersion = std::move(version);
  return u;
}

// Every expected text starts with a line feed, because formatBody puts one before each backend
// line.
TEST(FormatBody, GroupsByBackendAndListsThreeOfEach) {
  // The case with two flatpak updates of different scopes checks that scope does not split a
  // group.
  struct Case {
    std::string name;
    std::vector<api::UpdateInfo> updates;
    std::string want;
  } cases[] = {
      {"empty list", {}, ""},
      {"name and version",
       {Update("flatpak", "GIMP", "2.10.38")},
       "\n<b>flatpak</b>: 1\n  \u2022 GIMP \u2192 2.10.38"},
      {"no new version: name alone",
       {Update("nix", "ripgrep")},
       "\n<b>nix</b>: 1\n  \u2022 ripgrep"},
      {"exactly three: no closing count",
       {Update("nix", "a", "1"), Update("nix", "b"), Update("nix", "c", "3")},
       "\n<b>nix</b>: 3\n  \u2022 a \u2192 1\n  \u2022 b\n  \u2022 c \u2192 3"},
      {"four: three listed and one more",
       {Update("nix", "a"), Update("nix", "b"), Update("nix", "c"), Update("nix", "d")},
       "\n<b>nix</b>: 4\n  \u2022 a\n  \u2022 b\n  \u2022 c\n  \u2026and 1 more"},
      {"one backend of both scopes is one group, interleaved backends keep list order",
       {Update("flatpak", "a", "", "system"), Update("nix", "n"), Update("flatpak", "b")},
       "\n<b>flatpak</b>: 2\n  \u2022 a\n  \u2022 b\n<b>nix</b>: 1\n  \u2022 n"},
      {"markup in catalogue texts is escaped",
       {Update("appimage", "<i>A&B</i>", "1<2")},
       "\n<b>appimage</b>: 1\n  \u2022 &lt;i&gt;A&amp;B&lt;/i&gt; \u2192 1&lt;2"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatBody(c.updates), c.want);
  }
}

TEST(FormatBody, SummaryCountsUpdates) {
  EXPECT_EQ(updatesSummary(1), "1 update available");
  EXPECT_EQ(updatesSummary(2), "2 updates available");
  EXPECT_EQ(updatesSummary(12), "12 updates available");
}

}  // namespace
}  // namespace vendaro::notifications
