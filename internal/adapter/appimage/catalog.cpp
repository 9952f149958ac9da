/*
 * Downloads the feed in one GET, decodes its items one by one into feedItem values, and rewrites
 * the appimage_catalog table from them inside a single transaction. decodeFeed streams the body
 * through ParseJsonItems and calls decodeItem, and through it decodeLink, for each item. pickLinks
 * then reduces each item's links to a download URL, a home page and a GitHub repo, and items with
 * neither a download nor a repo are dropped. Before the table is cleared, unresolvableSince reads
 * the unresolvable marks younger than 30 days, so they can be written back onto rows that return
 * under the same id.
 */
#include "internal/adapter/appimage/catalog.hpp"

#include <chrono>
#include <optional>

#include "internal/adapter/appimage/appimage.hpp"
#include "internal/adapter/appimage/paths.hpp"
#include "internal/adapter/appimage/rows.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/json.hpp"
#include "internal/platform/log.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage {

using platform::Fail;
using platform::Json;
using platform::Ok;
using platform::Result;
using platform::Status;
using namespace std::chrono_literals;

namespace {

// One decoded feed entry; categories stays nullopt when the key is absent or null, so it is stored
// as the text null rather than as an empty list.
struct feedItem {
  std::string name;
  std::string description;
  std::optional<std::vector<std::string>> categories;
  std::vector<feedLink> links;
  std::vector<std::string> icons;
};

// A null link decodes to an empty type and url, which pickLinks passes over; any other non-object
// fails with a type error naming links.
Status decodeLink(const Json& j, feedLink& link) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(platform::JsonTypeError(j, "links", "object"));
  if (auto st = platform::Get(j, "type", link.type); !st) return st;
  return platform::Get(j, "url", link.url);
}

// A null item keeps all defaults, so it has no links and is skipped at storage; keys not read
// here, such as authors or screenshots, are ignored.
Status decodeItem(const Json& j, feedItem& item) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(platform::JsonTypeError(j, "items", "object"));
  if (auto st = platform::Get(j, "name", item.name); !st) return st;
  if (auto st = platform::Get(j, "description", item.description); !st) return st;
  if (auto st = platform::Get(j, "categories", item.categories); !st) return st;
  if (auto st = platform::Get(j, "icons", item.icons); !st) return st;
  // An absent or null links key leaves the list empty; the first bad link fails the whole item
  // with its error.
  if (auto it = j.find("links"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(platform::JsonTypeError(*it, "links", "array"));
    for (const auto& l : *it) {
      feedLink link;
      if (auto st = decodeLink(l, link); !st) return st;
      item.links.push_back(std::move(link));
    }
  }
  return Ok();
}

// Decodes the items one at a time as the parser reaches their ends and drops each at once,
// so that only the items' own values stay in memory, never the whole document tree.
Result<std::vector<feedItem>> decodeFeed(std::string_view body, int64_t max_body) {
  std::vector<feedItem> items;
  std::optional<platform::Error> bad;
  // An item is built whole before it is decoded: short values by the million, each a node of
  // some 50 bytes, would make one item's tree many times the feed, so values are bounded too.
  const platform::JsonBounds bounds =
      platform::BoundsOfText(static_cast<size_t>(max_body), kFeedItemLimit);
  auto doc = platform::ParseJsonItems(
      body, bounds, {"items"}, {},
      [&](const std::string&, const Json& j) -> Status {
        feedItem item;
        if (auto st = decodeItem(j, item); !st) return st;
        items.push_back(std::move(item));
        return Ok();
      },
      bad);
  // A failed parse is reported before anything left in bad, and both come before the shape checks
  // below.
  if (!doc) return Fail(doc.error());
  if (bad) return Fail(*bad);
  // A null document, or one without an items key, yields an empty list; a top-level value of
  // another kind, or an items value that is not an array, fails.
  if (doc->is_null()) return items;
  if (!doc->is_object()) return Fail(platform::JsonTypeError(*doc, "", "object"));
  auto it = doc->find("items");
  if (it != doc->end() && !it->is_null() && !it->is_array()) {
    return Fail(platform::JsonTypeError(*it, "items", "array"));
  }
  return items;
}

}  // namespace

// For each kind, only the first link that yields a value is kept; types are matched
// case-sensitively and all other types are ignored.
pickedLinks pickLinks(const std::vector<feedLink>& links) {
  pickedLinks p;
  for (const auto& link : links) {
    if (link.type == "GitHub") {
      if (!p.repo.empty()) continue;
      std::string_view rest = link.url;
      if (rest.starts_with("https://github.com/")) {
        rest.remove_prefix(19);
      } else if (rest.starts_with("http://github.com/")) {
        rest.remove_prefix(18);
      }
      p.repo = std::string(rest);
    } else if (link.type == "Download") {
      if (!p.download.empty()) continue;
      // Suffixes are checked on a lower-cased copy, but the original URL is stored, so
      // ONE.APPIMAGE counts. Eleven characters drop .mirrorlist, so x/App.AppImage.mirrorlist
      // becomes x/App.AppImage; any other ending, such as .zip, leaves download empty.
      const std::string lower = lowerASCII(link.url);
      if (lower.ends_with(".appimage")) {
        p.download = link.url;
      } else if (lower.ends_with(".appimage.mirrorlist")) {
        p.download = link.url.substr(0, link.url.size() - 11);
      }
    } else if (link.type == "Website" || link.type == "Homepage" || link.type == "Wikipedia") {
      // An empty URL leaves homepage empty, so a later Website, Homepage or Wikipedia link can
      // still fill it.
      if (p.homepage.empty()) p.homepage = link.url;
    }
  }
  if (p.homepage.empty() && !p.repo.empty()) p.homepage = kGitHubWeb + p.repo;
  return p;
}

// Times that fail to parse are skipped, and only marks strictly later than since are returned.
Result<std::map<std::string, platform::Time>> unresolvableSince(storage::Tx& tx,
                                                                platform::Time since) {
  auto rows = tx.Query(
      "SELECT id, unresolvable_at FROM appimage_catalog WHERE unresolvable_at IS NOT NULL");
  if (!rows) return Fail(rows.error());
  std::map<std::string, platform::Time> marks;
  for (const auto& row : *rows) {
    auto at = parseCatalogTime(row[1].Text());
    if (!at) continue;
    if (*at > since) marks[row[0].Text()] = *at;
  }
  return marks;
}

Result<int> fetchAndStoreFeed(const platform::Context& ctx, storage::DB& db,
                              const std::string& url_in, int64_t max_body) {
  // An empty url selects hubFeedURL().
  const std::string url = url_in.empty() ? hubFeedURL() : url_in;
  platform::http::ClientOptions opts;
  opts.timeout = 60s;
  // The same max_body bounds the response body here and the JSON decoding in decodeFeed.
  opts.max_body_bytes = max_body;
  opts.user_agent = kUserAgent;
  const platform::http::Client client(opts);
  platform::http::Headers headers;
  headers.Add("User-Agent", kUserAgent);
  auto resp = client.Get(ctx, url, headers);
  // Errors reach other users: the URL's password stays hidden.
  const std::string shown = platform::QuoteCut(platform::http::Redacted(url));
  if (!resp) {
    return Fail(
        platform::WrapText(fmt::format("fetch {}: {}", shown, resp.error().What()), resp.error()));
  }
  // Any status other than 200 fails before the body is decoded.
  if (resp->status != 200) {
    return Fail(platform::Errorf("fetch {}: status {}", shown, resp->status));
  }
  // The whole feed is decoded before the transaction starts, so a malformed feed leaves the stored
  // catalogue untouched.
  auto items = decodeFeed(resp->body, max_body);
  if (!items) return Fail(platform::Wrap("parse feed", items.error()));

  int kept = 0;
  int skipped = 0;
  int dead = 0;
  bool began = false;
  // Clearing, inserting and restoring marks share one transaction; a step that fails returns its
  // error from the body, and the previous rows stay in place, as the failure tests expect.
  auto st = db.Transaction([&](storage::Tx& tx) -> Status {
    began = true;
    const auto now = platform::Time::Now().UTC();
    // 720h is 30 days: a mark set 10 days ago comes back, while one set 40 days ago is lost with
    // the cleared rows.
    auto marks = unresolvableSince(tx, now.Add(-720h));
    if (!marks) return Fail(platform::Wrap("dead marks", marks.error()));
    if (auto r = tx.Exec("DELETE FROM appimage_catalog"); !r) {
      return Fail(platform::Wrap("clear", r.error()));
    }
    auto insert = tx.Prepare(
        "INSERT INTO appimage_catalog (id, name, description, categories, download_url, "
        "zsync_url, homepage, icon_url, github_repo, refreshed_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!insert) return Fail(platform::Wrap("prepare", insert.error()));
    // One refreshed_at text is shared by every row inserted in this refresh.
    const std::string refreshed = catalogTimeText(platform::Time::Now());
    for (const auto& item : *items) {
      const auto links = pickLinks(item.links);
      // Items with neither a download URL nor a repo are not installable and are counted as
      // skipped.
      if (links.download.empty() && links.repo.empty()) {
        ++skipped;
        continue;
      }
      const std::string categories =
          item.categories ? platform::DumpJson(platform::EncodeValue(*item.categories)) : "null";
      // The item name is both id and name, so two items with the same name make the second insert
      // fail and abort the whole refresh. zsync_url is stored empty, and only the first icon is
      // kept.
      auto r = insert->Exec({item.name, item.name, item.description, categories, links.download, "",
                             links.homepage, item.icons.empty() ? "" : item.icons.front(),
                             links.repo, refreshed});
      if (!r) {
        return Fail(platform::WrapText(fmt::format("insert {}: {}", item.name, r.error().What()),
                                       r.error()));
      }
      ++kept;
    }
    // Marks are written back by id after all inserts; an id no longer in the feed updates no row
    // but is still counted in dead.
    for (const auto& [id, at] : *marks) {
      auto r = tx.Exec("UPDATE appimage_catalog SET unresolvable_at = ? WHERE id = ?",
                       {catalogTimeText(at), id});
      if (!r) {
        return Fail(platform::WrapText(fmt::format("keep dead mark {}: {}", id, r.error().What()),
                                       r.error()));
      }
      ++dead;
    }
    return Ok();
  });
  if (!st) {
    // The body's failures name their step and COMMIT's failure reads "commit: ..."; only
    // BEGIN's own is left to name.
    if (!began) return Fail(platform::Wrap("begin tx", st.error()));
    return Fail(st.error());
  }
  platform::Logger::Default()->Debug("appimage feed ingested",
                                     {{"kept", kept}, {"skipped", skipped}, {"dead", dead}});
  // The result counts inserted rows, not the feed's items.
  return kept;
}

}  // namespace vendaro::appimage
