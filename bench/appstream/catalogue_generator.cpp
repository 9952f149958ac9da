/*
 * Streams a synthetic AppStream catalogue into a gzip file, one component at a time. Text draws
 * words and choices from a single seeded generator, so all the generated text depends on the order
 * of its draws. WriteCatalogue assembles each component's XML in a string from the word, locale
 * and category tables and hands it to Writer, which compresses it and counts the uncompressed
 * bytes. The caller gets back the path, that byte count and the component ids in document order.
 */
#include "bench/appstream/catalogue_generator.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <random>
#include <stdexcept>

namespace vendaro::bench {

namespace {

// 37 locales; the spec's locale counts are capped at this size and always take locales from the
// front.
constexpr const char* kLocales[] = {
    "ar",    "bg", "ca", "cs", "da", "de", "el", "en_GB", "es", "eu",    "fa",   "fi", "fr",
    "gl",    "he", "hr", "hu", "id", "it", "ja", "ko",    "lt", "nb",    "nl",   "pl", "pt",
    "pt_BR", "ro", "ru", "sk", "sl", "sr", "sv", "tr",    "uk", "zh_CN", "zh_TW"};

constexpr const char* kWords[] = {
    "map",      "route",    "photo",  "editor",  "music",  "player",  "simple",  "fast",
    "library",  "open",     "source", "desktop", "window", "project", "manage",  "files",
    "share",    "quick",    "modern", "privacy", "secure", "video",   "stream",  "notes",
    "calendar", "terminal", "design", "game",    "puzzle", "chess",   "browser", "reader",
    "writer",   "office",   "backup", "network", "server"};

constexpr const char* kCategories[] = {"AudioVideo", "Development", "Education", "Game",
                                       "Graphics",   "Network",     "Office",    "Science",
                                       "System",     "Utility"};

class Writer {
 public:
  // Compression level 1 with a 256 KiB buffer, set before the first write as zlib requires; throws
  // if the file cannot be opened.
  explicit Writer(const std::string& path) : gz_(gzopen(path.c_str(), "wb1")) {
    if (gz_ == nullptr) throw std::runtime_error("cannot write " + path);
    gzbuffer(gz_, 1 << 18);
  }
  ~Writer() { gzclose(gz_); }
  void operator()(const std::string& s) {
    gzwrite(gz_, s.data(), static_cast<unsigned>(s.size()));
    // Counts bytes before compression; this becomes the catalogue's xml_bytes.
    bytes += static_cast<int64_t>(s.size());
  }
  int64_t bytes = 0;

 private:
  gzFile gz_;
};

class Text {
 public:
  explicit Text(uint64_t seed) : rng_(seed) {}
  // n words joined by single spaces, each picked by the generator modulo the table size; empty for
  // n of zero or less.
  std::string Words(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ' ';
      out += kWords[rng_() % std::size(kWords)];
    }
    return out;
  }
  // A draw in [0, n); n must be positive.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

 private:
  std::mt19937_64 rng_;
};

// Seven word runs, 83 words in all, laid out as paragraphs, an emphasis and a three-item list.
std::string Description(Text& t) {
  return fmt::format(
      "<p>{}.</p><p>{} <em>{}</em>.</p><ul><li>{}</li><li>{}</li><li>{}</li></ul><p>{}.</p>",
      t.Words(28), t.Words(20), t.Words(3), t.Words(6), t.Words(6), t.Words(6), t.Words(14));
}

}  // namespace

GeneratedCatalogue WriteCatalogue(const std::string& path, const CatalogueSpec& spec) {
  GeneratedCatalogue out;
  out.path = path;
  Writer w(path);
  Text t(spec.seed);
  // Capped at the table: locales = 50 gives 37; a negative value leaves every locale loop empty.
  const int nloc = std::min<int>(spec.locales, static_cast<int>(std::size(kLocales)));
  w("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<components version=\"0.14\" "
    "origin=\"flathub\">\n");
  for (int i = 0; i < spec.components; ++i) {
    // Every tenth component (i = 9, 19, ...) is an add-on that extends the one before it, which is
    // never itself an add-on.
    const bool addon = i % 10 == 9;
    // Zero-padded to five digits: i = 42 gives org.synth.App00042, and i = 9 gives
    // org.synth.App00009.Plugin.
    const std::string id = fmt::format("org.synth.App{:05d}{}", i, addon ? ".Plugin" : "");
    out.ids.push_back(id);
    std::string c = fmt::format("  <component type=\"{}\">\n    <id>{}</id>\n",
                                addon ? "addon" : "desktop-application", id);
    c += fmt::format("    <name>Synth {}</name>\n", t.Words(2));
    for (int l = 0; l < nloc; ++l)
      c += fmt::format("    <name xml:lang=\"{}\">{} {}</name>\n", kLocales[l], t.Words(2), i);
    c += fmt::format("    <summary>{}</summary>\n", t.Words(8));
    for (int l = 0; l < nloc; ++l)
      c += fmt::format("    <summary xml:lang=\"{}\">{}</summary>\n", kLocales[l], t.Words(8));
    c += "    <description>" + Description(t) + "</description>\n";
    // Descriptions are translated only for the first described_locales locales, and never past
    // nloc.
    for (int l = 0; l < spec.described_locales && l < nloc; ++l) {
      c += fmt::format("    <description xml:lang=\"{}\">{}</description>\n", kLocales[l],
                       Description(t));
    }
    // Add-ons ship as runtimes, applications as apps.
    if (addon) {
      c += fmt::format("    <extends>org.synth.App{:05d}</extends>\n", i - 1);
      c += fmt::format("    <bundle type=\"flatpak\">runtime/{}/x86_64/stable</bundle>\n", id);
    } else {
      c += fmt::format("    <bundle type=\"flatpak\">app/{}/x86_64/stable</bundle>\n", id);
    }
    // Developer names repeat every 300 components.
    c += fmt::format("    <developer id=\"synth.org\"><name>Synth Team {}</name></developer>\n",
                     i % 300);
    c += "    <project_license>GPL-3.0-or-later</project_license>\n";
    c += fmt::format("    <url type=\"homepage\">https://synth.example.org/{}</url>\n", id);
    c += fmt::format("    <url type=\"bugtracker\">https://bugs.synth.example.org/{}</url>\n", id);
    c += fmt::format("    <url type=\"donation\">https://synth.example.org/donate</url>\n");
    c += fmt::format("    <icon type=\"stock\">{}</icon>\n", id);
    c += fmt::format("    <icon type=\"cached\" width=\"64\" height=\"64\">{}.png</icon>\n", id);
    c += fmt::format("    <icon type=\"cached\" width=\"128\" height=\"128\">{}.png</icon>\n", id);
    c += fmt::format(
        "    <icon type=\"remote\" width=\"128\" "
        "height=\"128\">https://dl.synth.example.org/media/{}/128.png</icon>\n",
        id);
    c +=
        fmt::format("    <categories><category>{}</category><category>{}</category></categories>\n",
                    kCategories[t.Pick(10)], kCategories[t.Pick(10)]);
    c += fmt::format(
        "    "
        "<keywords><keyword>{}</keyword><keyword>{}</keyword><keyword>{}</keyword></keywords>\n",
        t.Words(1), t.Words(1), t.Words(1));
    c += "    <screenshots>\n";
    for (int s = 0; s < spec.screenshots; ++s) {
      // Only the first screenshot is the default; captions are translated for at most four
      // locales.
      c += s == 0 ? "      <screenshot type=\"default\">\n" : "      <screenshot>\n";
      c += fmt::format("        <caption>{}</caption>\n", t.Words(4));
      for (int l = 0; l < 4 && l < nloc; ++l)
        c +=
            fmt::format("        <caption xml:lang=\"{}\">{}</caption>\n", kLocales[l], t.Words(4));
      // Thumbnail heights are 16:9 by integer division: 224, 624 and 1248 give 126, 351 and 702.
      for (int width : {224, 624, 1248}) {
        c += fmt::format(
            "        <image type=\"thumbnail\" width=\"{0}\" "
            "height=\"{1}\">https://dl.synth.example.org/media/{2}/{0}x{1}/{3}.png</image>\n",
            width, width * 9 / 16, id, s);
      }
      c += fmt::format(
          "        <image type=\"source\" width=\"1920\" "
          "height=\"1080\">https://dl.synth.example.org/media/{}/source/{}.png</image>\n",
          id, s);
      c += "      </screenshot>\n";
    }
    c += "    </screenshots>\n    <releases>\n";
    for (int r = 0; r < spec.releases; ++r) {
      // Newest release first: with 5 releases and i = 23, r = 0 gives version 5.3 and r = 4 gives
      // 1.3; each step moves the timestamp back 30 days (2,592,000 s) and the month cycles 12, 11,
      // ..., 1, 12.
      c += fmt::format(
          "      <release version=\"{}.{}\" timestamp=\"{}\" date=\"2024-{:02d}-01\">"
          "<description><p>{}.</p><ul><li>{}</li><li>{}</li></ul></description></release>\n",
          spec.releases - r, i % 10, 1700000000 - r * 86400 * 30, 12 - r % 12, t.Words(10),
          t.Words(5), t.Words(5));
    }
    c += "    </releases>\n    <content_rating type=\"oars-1.1\">\n";
    for (const char* a :
         {"violence-cartoon", "violence-fantasy", "drugs-alcohol", "language-profanity",
          "money-purchasing", "social-chat", "social-info", "social-location"}) {
      static const char* kSev[] = {"none", "mild", "moderate", "intense"};
      // Each of the eight attributes gets one of four severities from the generator.
      c += fmt::format("      <content_attribute id=\"{}\">{}</content_attribute>\n", a,
                       kSev[t.Pick(4)]);
    }
    c += "    </content_rating>\n";
    // Every third locale gets a language entry at 50 plus its index percent: with 20 locales, 7
    // entries from 50 to 68.
    for (int l = 0; l < nloc; l += 3)
      c += fmt::format("    <languages><lang percentage=\"{}\">{}</lang></languages>\n", 50 + l,
                       kLocales[l]);
    c += "    <custom>\n      <value key=\"flathub::verification::verified\">true</value>\n"
         "      <value key=\"flathub::verification::method\">website</value>\n"
         "      <value key=\"flathub::verification::website\">synth.example.org</value>\n"
         "      <value "
         "key=\"flathub::manifest\">https://github.example.org/flathub/x/manifest.json</value>\n"
         "    </custom>\n";
    c += "  </component>\n";
    // Each component is written as soon as it is built, so only one is held in memory.
    w(c);
  }
  w("</components>\n");
  // Includes the header and closing tag; the gzip stream is closed by Writer's destructor when
  // this function returns.
  out.xml_bytes = w.bytes;
  return out;
}

}  // namespace vendaro::bench
