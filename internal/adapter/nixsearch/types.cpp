/*
 * Decodes a package-search answer into packageDoc values and turns them into search results.
 * decodeSearchResponse hands each element under hits.hits to a callback, which fills a document
 * from its _source with the FromJson overloads; the answer's shape is checked afterwards.
 * toSearchResults then derives each result's name, description, licence text and AppStream data
 * through cleanRenderedHTML, joinLicenses and buildAppStream.
 */
#include "internal/adapter/nixsearch/types.hpp"

#include "internal/platform/strings.hpp"

namespace vendaro::nixsearch {

using platform::Fail;
using platform::Get;
using platform::Json;
using platform::Ok;
using platform::Status;

namespace {

// Replaces every occurrence of from in s by to.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // Copies the text between hits, and the replacement, into a new string; scanning resumes after
  // each hit, so text inserted by to is never searched again.
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

}  // namespace

Status FromJson(const Json& in, docLicense& v) {
  if (auto st = Get(in, "shortName", v.ShortName); !st) return st;
  if (auto st = Get(in, "fullName", v.FullName); !st) return st;
  return Get(in, "spdxId", v.SpdxID);
}

Status FromJson(const Json& in, docMaintainer& v) {
  if (auto st = Get(in, "name", v.Name); !st) return st;
  return Get(in, "email", v.Email);
}

Status FromJson(const Json& in, packageDoc& v) {
  // Pairs each string key with its member; the loop returns on the first failing Get, before any
  // list field is read.
  for (auto [key, member] : {std::pair{"package_attr_name", &v.AttrName},
                             {"package_pname", &v.Pname},
                             {"package_pversion", &v.Pversion},
                             {"package_description", &v.Description},
                             {"package_longDescription", &v.LongDescription},
                             {"package_position", &v.Position},
                             {"package_system", &v.System}}) {
    if (auto st = Get(in, key, *member); !st) return st;
  }
  if (auto st = Get(in, "package_homepage", v.Homepage); !st) return st;
  if (auto st = Get(in, "package_license", v.License); !st) return st;
  if (auto st = Get(in, "package_maintainers", v.Maintainers); !st) return st;
  return Get(in, "package_programs", v.Programs);
}

platform::Result<std::vector<packageDoc>> decodeSearchResponse(std::string_view body) {
  std::vector<packageDoc> docs;
  std::optional<platform::Error> bad;
  auto j = platform::ParseJsonItems(
      body, kAnswerBounds, {"hits", "hits"}, {},
      [&](const std::string&, const platform::Json& hit) -> platform::Status {
        if (!hit.is_object()) return Fail(platform::JsonTypeError(hit, "hits", "object"));
        packageDoc doc;
        if (auto src = hit.find("_source"); src != hit.end()) {
          if (auto st = platform::DecodeValue(*src, "_source", doc); !st) return st;
        }
        docs.push_back(std::move(doc));
        return platform::Ok();
      },
      bad);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(platform::JsonTypeError(*j, "", "object"));
  const auto outer = j->find("hits");
  // A missing or null hits level gives an empty list, not an error, at either depth.
  if (outer == j->end() || outer->is_null()) return std::vector<packageDoc>{};
  if (!outer->is_object()) return Fail(platform::JsonTypeError(*outer, "hits", "object"));
  const auto inner = outer->find("hits");
  if (inner == outer->end() || inner->is_null()) return std::vector<packageDoc>{};
  if (!inner->is_array()) return Fail(platform::JsonTypeError(*inner, "hits", "array"));
  // A failure recorded by the callback is reported only after the shape checks, so a wrongly typed
  // hits is reported as that first.
  if (bad) return Fail(*bad);
  return docs;
}

std::string cleanRenderedHTML(std::string_view html) {
  // Text with no '<' is returned as it is, without the line and space clean-up below.
  if (html.find('<') == std::string_view::npos) return std::string(html);
  std::string text(html);
  replaceAll(text, "<li>", "\n\u2022 ");
  replaceAll(text, "</p>", "\n");
  std::string bare;
  bare.reserve(text.size());
  bool in_tag = false;
  // Everything from a '<' through the next '>' is dropped, and a '>' is never copied.
  for (char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      bare += c;
    }
  }
  std::vector<std::string> lines;
  // For "<p>Fast   grep</p><ul><li>one</li></ul>" bare is now "Fast   grep\n\n• one". Each line is
  // rebuilt from its Fields joined by single spaces, empty lines are dropped, and the result is
  // "Fast grep\n• one".
  for (const auto& line : platform::Split(bare, "\n")) {
    std::string squeezed = platform::Join(platform::Fields(line), " ");
    if (!squeezed.empty()) lines.push_back(std::move(squeezed));
  }
  // The result never holds an empty line, so paragraphsFromText finds a single paragraph in it.
  return platform::Join(lines, "\n");
}

std::vector<std::string> paragraphsFromText(std::string_view text) {
  std::vector<std::string> out;
  // For "a\n\n\nb" the pieces are "a" and "\nb", trimmed to "a" and "b"; pieces that trim to
  // nothing are dropped.
  for (const auto& piece : platform::Split(text, "\n\n")) {
    std::string_view p = platform::TrimSpace(piece);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

std::string joinLicenses(const std::vector<docLicense>& licenses) {
  std::vector<std::string> names;
  // A licence with all three names empty adds nothing; duplicates are kept, so two MIT entries
  // give "MIT, MIT".
  for (const auto& l : licenses) {
    if (!l.ShortName.empty()) {
      names.push_back(l.ShortName);
    } else if (!l.SpdxID.empty()) {
      names.push_back(l.SpdxID);
    } else if (!l.FullName.empty()) {
      names.push_back(l.FullName);
    }
  }
  return platform::Join(names, ", ");
}

std::optional<api::AppStream> buildAppStream(const packageDoc& doc, const std::string& cleaned) {
  api::AppStream as;
  for (const auto& m : doc.Maintainers) {
    if (m.Name.empty() && m.Email.empty()) continue;
    as.Developer = m.Name.empty() ? m.Email : m.Name;
    break;
  }
  if (!cleaned.empty()) as.Paragraphs = paragraphsFromText(cleaned);
  if (as.Developer.empty() && as.Paragraphs.empty()) return std::nullopt;
  return as;
}

std::vector<api::SearchResult> toSearchResults(const std::vector<packageDoc>& docs) {
  std::vector<api::SearchResult> out;
  for (const auto& doc : docs) {
    if (doc.AttrName.empty()) continue;
    const std::string cleaned = cleanRenderedHTML(doc.LongDescription);
    api::SearchResult r;
    r.ID = doc.AttrName;
    r.AppID = doc.AttrName;
    // Name falls back to the attribute name, and Description to the short description when the
    // long one cleans to nothing.
    r.Name = doc.Pname.empty() ? doc.AttrName : doc.Pname;
    r.Version = doc.Pversion;
    r.Summary = doc.Description;
    r.Description = cleaned.empty() ? doc.Description : cleaned;
    for (const auto& h : doc.Homepage) {
      if (!h.empty()) {
        r.Homepage = h;
        break;
      }
    }
    r.License = joinLicenses(doc.License);
    r.Backend = "nix";
    r.AppStream = buildAppStream(doc, cleaned);
    r.Source = "nixpkgs";
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vendaro::nixsearch
