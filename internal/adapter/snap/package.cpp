// A snap document as the shared package record.

#include "internal/adapter/snap/snap.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::snap {

std::string displayName(const snapInfo& s) { return s.title.empty() ? s.name : s.title; }

std::vector<std::string> desktopIDs(const snapInfo& s) {
  std::vector<std::string> ids;
  for (const auto& a : s.apps) {
    // Base keeps only the last path element, so
    // "/var/lib/snapd/desktop/applications/krita_krita.desktop" yields "krita_krita.desktop". Apps
    // without a desktop file add nothing.
    if (!a.desktop_file.empty()) ids.push_back(platform::fs::Base(a.desktop_file));
  }
  return ids;
}

std::string first(const std::map<std::string, std::vector<std::string>>& links,
                  const std::string& kind) {
  auto it = links.find(kind);
  if (it == links.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> paragraphs(std::string_view description) {
  std::vector<std::string> out;
  // Splitting on "\n\n" turns a run of four newlines into an empty chunk between them, and a chunk
  // of only spaces trims to empty. Both are dropped.
  for (const auto& chunk : platform::Split(description, "\n\n")) {
    std::string_view text = platform::TrimSpace(chunk);
    if (!text.empty()) out.emplace_back(text);
  }
  return out;
}

bool launchable(const snapInfo& s) {
  for (const auto& a : s.apps) {
    // An app with an empty daemon value counts as launchable, and so does a daemon that has a
    // desktop file. A snap whose apps are all plain daemons, or that has no apps, is not
    // launchable.
    if (a.daemon.empty() || !a.desktop_file.empty()) return true;
  }
  return false;
}

api::Package toPackage(const snapInfo& s) {
  api::Package p;
  p.ID = s.name;
  p.Name = displayName(s);
  p.Summary = s.summary;
  p.Description = s.description;
  p.Version = s.version;
  p.Backend = kBackend;
  p.AppID = s.name;
  for (const auto& m : s.media) {
    // The first media item typed "icon" wins, and later ones are ignored.
    if (m.type == "icon") {
      p.IconURL = m.url;
      break;
    }
  }
  if (p.IconURL.empty() && s.icon.starts_with("https://")) p.IconURL = s.icon;
  // A non-empty website wins. Otherwise the first links["website"] entry is used, and an empty or
  // missing list gives an empty homepage.
  p.Homepage = s.website.empty() ? first(s.links, "website") : s.website;
  p.License = s.license;
  p.Size = s.download_size;
  p.InstalledSize = s.installed_size;
  p.DesktopIDs = desktopIDs(s);

  api::AppStream as;
  if (s.publisher) as.Developer = s.publisher->display_name;
  as.Categories = categoriesOf(s.categories);
  for (const auto& m : s.media) {
    if (m.type != "screenshot") continue;
    api::Screenshot shot;
    shot.URL = m.url;
    as.Screenshots.push_back(std::move(shot));
  }
  as.OriginRemote = "Snap Store";
  as.Paragraphs = paragraphs(s.description);
  as.DonationURL = first(s.links, "donations");
  as.HelpURL = first(s.links, "contact");
  as.BugtrackerURL = first(s.links, "issues");
  as.VCSBrowserURL = first(s.links, "source");
  // Verified needs a publisher whose validation is exactly "verified". For anything else, such as
  // "starred", VerifiedBy stays empty.
  as.Verified = s.publisher && s.publisher->validation == "verified";
  if (as.Verified) as.VerifiedBy = s.publisher->display_name + " on Snapcraft";
  p.AppStream = std::move(as);
  return p;
}

}  // namespace vendaro::snap
