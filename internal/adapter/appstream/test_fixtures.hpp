// The shared test helpers the tests of this package use: a scratch directory, whole-file
// reads (empty for a missing file), gzip members and sample catalogues.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/platform/gzip/testing.hpp"
#include "internal/testkit/scratch.hpp"

namespace vendaro::appstream::testing {

using platform::gzip::testing::GzipMember;
using testkit::ReadFile;
using testkit::TempDir;

// Components org.sample.App<first>..<last-1> of a catalogue, with the variety queries meet:
// translated and missing names, summaries and descriptions, cached icons (on disk for every
// fourth application when icon files are written by the caller), categories with blanks,
// keywords, screenshots, releases, ratings, verification, replacements, add-ons in branches
// and an id with ".desktop".
inline std::string SampleComponents(int first, int last, const std::string& branch = "stable") {
  static const char* kWords[] = {"chess", "game", "board", "editor", "music", "photo",
                                 "fast",  "map",  "notes", "simple", "video", "player"};
  static const char* kCats[] = {"Game", " Game ", "Utility", "AudioVideo", "Office", "game"};
  // The unsigned cast keeps the index in 0..11 for any i, and the callers pass i*7+1, i*3 or i+5
  // so that one component's words usually differ.
  auto word = [](int i) { return std::string(kWords[static_cast<unsigned>(i) % 12]); };
  std::string out;
  for (int i = first; i < last; ++i) {
    const std::string n = std::to_string(i);
    // Every tenth index (9, 19, 29 and so on) is an add-on whose id gains .Plugin and which
    // extends the index before it, so App19.Plugin extends App18.
    const bool addon = i % 10 == 9;
    const std::string id = "org.sample.App" + n + (addon ? ".Plugin" : "");
    // The .desktop suffix goes only into the <id> text, for i%11==3 (3, 14, 25), while the bundle
    // ref uses the bare id.
    std::string c = "<component type=\"" + std::string(addon ? "addon" : "desktop-application") +
                    "\"><id>" + id + (i % 11 == 3 ? ".desktop" : "") + "</id>";
    // Every thirteenth index (0, 13, 26) has no untranslated name, so index 0 has only the German
    // one.
    if (i % 13 != 0) c += "<name>" + word(i) + " " + word(i * 7 + 1) + " " + n + "</name>";
    if (i % 2 == 0) c += "<name xml:lang=\"de\">Spiel " + n + "</name>";
    if (i % 5 != 1) c += "<summary>A " + word(i * 3) + " for " + word(i + 5) + "</summary>";
    if (i % 3 == 0) c += "<summary xml:lang=\"de\">Ein " + word(i) + "</summary>";
    if (i % 7 != 2) {
      c += "<description><p>The " + word(i) + " app.</p><ul><li>" + word(i + 1) + "</li><li><em>" +
           word(i + 2) + "</em></li></ul></description>";
    }
    if (i % 4 == 1) c += "<description xml:lang=\"de\"><p>Das " + word(i) + ".</p></description>";
    if (addon) {
      c += "<extends>org.sample.App" + std::to_string(i - 1) + "</extends>";
      // Add-ons with i%20==9 (9, 29, 49) are always in the beta branch, whatever branch is passed;
      // those at 19, 39 use the given one.
      c += "<bundle type=\"flatpak\">runtime/" + id + "/x86_64/" + (i % 20 == 9 ? "beta" : branch) +
           "</bundle>";
    } else {
      c += "<bundle type=\"flatpak\">app/" + id + "/x86_64/" + branch + "</bundle>";
    }
    if (i % 6 == 0) c += "<developer><name>Dev " + std::to_string(i % 4) + "</name></developer>";
    if (i % 8 == 0) c += "<project_group>Group</project_group>";
    c += "<project_license>" + std::string(i % 2 ? "MIT" : "GPL-3.0") + "</project_license>";
    c += "<url type=\"homepage\">https://sample.example/" + n + "</url>";
    if (i % 3 == 1) c += "<url type=\"help\">https://help.sample.example/" + n + "</url>";
    // Every component has a cached 64-pixel icon named after its id; even ones also get a remote
    // icon, and 4, 13, 22 a stock one.
    c += "<icon type=\"cached\" width=\"64\" height=\"64\">" + id + ".png</icon>";
    if (i % 2 == 0)
      c += "<icon type=\"remote\" width=\"128\" height=\"128\">https://i/" + n + "</icon>";
    if (i % 9 == 4) c += "<icon type=\"stock\">stock" + n + "</icon>";
    if (i % 5 != 4) {
      // kCats mixes "Game" with blanks and lower case, so i=1 yields " Game " and i=5 "game";
      // multiples of 3 add a second from (i/3)%6, so i=3 gives AudioVideo and " Game ". Indexes
      // with i%5==4 get no categories.
      c += "<categories><category>" + std::string(kCats[i % 6]) + "</category>";
      if (i % 3 == 0) c += "<category>" + std::string(kCats[(i / 3) % 6]) + "</category>";
      c += "</categories>";
    }
    if (i % 4 != 3) {
      c += "<keywords><keyword>" + word(i * 5) + "</keyword><keyword>" + word(i + 2) +
           "</keyword></keywords>";
    }
    if (i % 3 == 2) {
      c += "<screenshots><screenshot type=\"default\"><caption>Shot " + n +
           "</caption><caption xml:lang=\"de\">Bild</caption><image type=\"thumbnail\" "
           "width=\"224\">https://s/" +
           n + "-t.png</image><image type=\"source\">https://s/" + n +
           ".png</image></screenshot></screenshots>";
    }
    if (i % 4 == 0 || addon) {
      // Multiples of 4 and all add-ons get two releases: one with version i%5 and a date whose day
      // digit is 1+i%9 (i=8 gives 3.0 and day 9), and one dated only by a timestamp.
      c += "<releases><release version=\"" + std::to_string(i % 5) + ".0\" date=\"2024-01-0" +
           std::to_string(1 + i % 9) + "\"><description><p>Fixes " + word(i) +
           "</p></description></release><release version=\"0.9\" timestamp=\"1700000000\"/>"
           "</releases>";
    }
    if (i % 5 == 0) {
      c += "<content_rating type=\"oars-1.1\"><content_attribute id=\"violence-cartoon\">mild"
           "</content_attribute></content_rating>";
    }
    if (i % 6 == 3) c += "<translation type=\"gettext\">t" + n + "</translation>";
    if (i % 7 == 0) {
      // Every seventh index carries website verification as custom key/value pairs.
      c += "<custom><value key=\"flathub::verification::verified\">true</value><value "
           "key=\"flathub::verification::method\">website</value><value "
           "key=\"flathub::verification::website\">sample.example</value></custom>";
    }
    // Indexes with i%17==5 (5, 22, 39) name the next index's id as replaced.
    if (i % 17 == 5)
      c += "<replaces><id>org.sample.App" + std::to_string(i + 1) + "</id></replaces>";
    // The result is bare component elements, one per line, with no enclosing root element.
    out += c + "</component>\n";
  }
  return out;
}

}  // namespace vendaro::appstream::testing
