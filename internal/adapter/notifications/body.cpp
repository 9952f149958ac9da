/*
 * Formats the summary and the markup body of an update notification. Updates are grouped by
 * backend, and catalogue text is escaped before it enters the markup.
 */
#include "internal/adapter/notifications/body.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace vendaro::notifications {

namespace {

// At most this many updates per backend are named; the rest are only counted.
constexpr size_t kListedPerBackend = 3;

// Names and versions come from catalogues; the body is markup, so they are escaped.
std::string Escaped(std::string_view text) {
  // Each character is mapped on its own, so the '&' of an inserted entity is never escaped again.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string updatesSummary(size_t count) {
  // fmt::runtime is needed because the format string is chosen at run time; counts below 2, 0
  // included, take the singular.
  return fmt::format(fmt::runtime(count < 2 ? "{} update available" : "{} updates available"),
                     count);
}

std::string formatBody(const std::vector<api::UpdateInfo>& updates) {
  // Groups in the order their backend first appears; updates keep the list order.
  std::vector<std::pair<api::Backend, std::vector<const api::UpdateInfo*>>> groups;
  for (const api::UpdateInfo& u : updates) {
    // Linear search over the groups found so far; the stored pointers stay valid because updates
    // outlives the body built here.
    auto it = groups.begin();
    while (it != groups.end() && it->first != u.Backend) ++it;
    if (it == groups.end()) it = groups.insert(groups.end(), {u.Backend, {}});
    it->second.push_back(&u);
  }
  std::string body;
  for (const auto& [backend, members] : groups) {
    body += fmt::format("\n<b>{}</b>: {}", Escaped(backend), members.size());
    for (size_t i = 0; i < members.size() && i < kListedPerBackend; ++i) {
      body += "\n  \u2022 " + Escaped(members[i]->Name);
      if (!members[i]->NewVersion.empty()) body += " \u2192 " + Escaped(members[i]->NewVersion);
    }
    // Five updates of one backend give three named lines, then "…and 2 more".
    if (members.size() > kListedPerBackend) {
      body += fmt::format("\n  \u2026and {} more", members.size() - kListedPerBackend);
    }
  }
  return body;
}

}  // namespace vendaro::notifications
