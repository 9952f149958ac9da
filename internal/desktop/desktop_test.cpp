/*
 * Tests the desktop-entry functions against fixed inputs: Rewrite through a table of input,
 * options and expected output or error text, IconName and SetIcon through pairs of lookups and
 * replacements, and IDsIn against real directories made under a temporary root. Program lookup is
 * faked by FakeFind, a fixed map whose paths hold spaces, dollar, percent and backslash, so each
 * escaping rule of the Exec writer shows up in the expected text.
 */
#include "internal/desktop/desktop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "internal/platform/fs/fs.hpp"

namespace vendaro::desktop {
namespace {

// Stands in for the backend lookup: a name in the map gives its path, and any other name, such as
// ghost, gives nothing and so drives the not-in-backend cases.
std::optional<std::string> FakeFind(const std::string& name) {
  static const std::map<std::string, std::string> bins = {
      {"firefox", "/nix/var/nix/profiles/default/bin/firefox"},
      {"spaced", "/opt/My App/run"},
      {"dollar", "/opt/a$b/run"},
      {"percent", "/opt/100%/run"},
      {"backslash", "/opt/a\\b"},
      {"my app", "/opt/quoted"},
  };
  auto it = bins.find(name);
  if (it == bins.end()) return std::nullopt;
  return it->second;
}

// Builds options with FakeFind already set; the defaults give no backend mark, no name suffix and
// no hiding.
RewriteOptions Opts(std::string backend = "", std::string suffix = "", bool hide = false) {
  RewriteOptions o;
  o.FindProgram = FakeFind;
  o.Backend = std::move(backend);
  o.NameSuffix = std::move(suffix);
  o.Hide = hide;
  return o;
}

// The smallest application entry; most cases put it in front of both input and expected output, so
// only the lines under test differ.
constexpr char kHead[] = "[Desktop Entry]\nType=Application\n";

// Among the expectations: a failed binding is reported before the Type check, and the last Type
// line decides. Backend and NoDisplay lines go right after the main group's last key, ahead of its
// trailing blank lines. Old X-Velmora-Backend and DBusActivatable lines are dropped. Control
// characters leave Name, Comment and GenericName, in action groups too, but stay in Keywords.
TEST(RewriteTest, Entries) {
  struct Case {
    std::string name, in;
    RewriteOptions opts;
    std::string want;  // "!" + error text for a failure
  } cases[] = {
      {"exec bound, field code kept",
       std::string(kHead) + "Exec=firefox %u\n",
       {},
       std::string(kHead) + "Exec=/nix/var/nix/profiles/default/bin/firefox %u\n"},
      {"action exec with spaces around =",
       std::string(kHead) + "Exec=firefox\n\n[Desktop Action new-window]\n  Exec = firefox --new\n",
       {},
       std::string(kHead) + "Exec=/nix/var/nix/profiles/default/bin/firefox\n\n"
                            "[Desktop Action new-window]\n"
                            "Exec=/nix/var/nix/profiles/default/bin/firefox --new\n"},
      {"exec before the first header",
       "Exec=firefox\n" + std::string(kHead),
       {},
       "Exec=/nix/var/nix/profiles/default/bin/firefox\n" + std::string(kHead)},
      {"path with a space is quoted",
       std::string(kHead) + "Exec=spaced %U\n",
       {},
       std::string(kHead) + "Exec=\"/opt/My App/run\" %U\n"},
      {"dollar escaped for the command line and the string",
       std::string(kHead) + "Exec=dollar\n",
       {},
       std::string(kHead) + "Exec=\"/opt/a\\\\$b/run\"\n"},
      {"percent doubled",
       std::string(kHead) + "Exec=percent %f\n",
       {},
       std::string(kHead) + "Exec=/opt/100%%/run %f\n"},
      {"backslash escaped twice",
       std::string(kHead) + "Exec=backslash\n",
       {},
       std::string(kHead) + "Exec=\"/opt/a\\\\\\\\b\"\n"},
      {"quoted relative program",
       std::string(kHead) + "Exec=\"my app\" -x\n",
       {},
       std::string(kHead) + "Exec=/opt/quoted -x\n"},
      {"quoted absolute program stays whole",
       std::string(kHead) + "Exec=\"/usr/bin/my app\" --flag\n",
       {},
       std::string(kHead) + "Exec=\"/usr/bin/my app\" --flag\n"},
      {"try exec is a plain path",
       std::string(kHead) + "TryExec=spaced\nExec=firefox\n",
       {},
       std::string(kHead) + "TryExec=/opt/My App/run\n"
                            "Exec=/nix/var/nix/profiles/default/bin/firefox\n"},
      {"empty exec", std::string(kHead) + "Exec=\n", {}, "!Exec: exec program not in backend"},
      {"missing try exec program",
       std::string(kHead) + "TryExec=ghost\nExec=firefox\n",
       {},
       "!TryExec: exec program not in backend: ghost"},
      {"binding failure comes first",
       "[Desktop Entry]\nType=Link\nExec=ghost\n",
       {},
       "!Exec: exec program not in backend: ghost"},
      {"link entry",
       "[Desktop Entry]\nType=Link\nURL=https://x\n",
       {},
       "!not an application entry"},
      {"last Type decides", std::string(kHead) + "Type=Link\n", {}, "!not an application entry"},
      {"only action groups",
       "[Desktop Action x]\nType=Application\n",
       {},
       "!no [Desktop Entry] group"},
      {"backend after last line, blank line kept", std::string(kHead) + "Categories=Utility;\n\n",
       Opts("nix"), std::string(kHead) + "Categories=Utility;\nX-Velmora-Backend=nix\n\n"},
      {"keys stay inside the main group",
       std::string(kHead) + "Name=A\n\n  \n[Desktop Action x]\nName=B\n", Opts("brew", "", true),
       std::string(kHead) + "Name=A\nX-Velmora-Backend=brew\nNoDisplay=true\n\n  \n"
                            "[Desktop Action x]\nName=B\n"},
      {"name suffix on localized names only in the main group",
       std::string(kHead) + "Name=Firefox\nName[de]=Firefox\nGenericName=Browser\n"
                            "[Desktop Action x]\nName=New\n",
       Opts("", " (Nix)"),
       std::string(kHead) + "Name=Firefox (Nix)\nName[de]=Firefox (Nix)\nGenericName=Browser\n"
                            "[Desktop Action x]\nName=New\n"},
      {"old marks dropped",
       std::string(kHead) + "X-Velmora-Backend=brew\nDBusActivatable=true\nIcon=x\n", Opts("brew"),
       std::string(kHead) + "Icon=x\nX-Velmora-Backend=brew\n"},
      {"hide replaces NoDisplay", std::string(kHead) + "NoDisplay=false\nIcon=x\n",
       Opts("nix", "", true),
       std::string(kHead) + "Icon=x\nX-Velmora-Backend=nix\nNoDisplay=true\n"},
      {"NoDisplay kept without hide",
       std::string(kHead) + "NoDisplay=false\n",
       {},
       std::string(kHead) + "NoDisplay=false\n"},
      {"comments, carriage returns and odd lines unchanged",
       "# head\r\n[Desktop Entry]\r\nType=Application\r\nComment[fr]=Été\r\nno equals\n",
       {},
       "# head\r\n[Desktop Entry]\r\nType=Application\r\nComment[fr]=Été\r\nno equals\n"},
      {"control characters dropped from display texts",
       std::string(kHead) + "Name=Ev\x1b]0;il\aX\rY\nName[de]=A\x1b\nComment=B\aC\n"
                            "GenericName=G\x7f\nKeywords=k\x1b\n[Desktop Action x]\nName=N\rM\n",
       Opts("", " (Nix)"),
       std::string(kHead) + "Name=Ev]0;ilXY (Nix)\nName[de]=A (Nix)\nComment=BC\nGenericName=G\n"
                            "Keywords=k\x1b\n[Desktop Action x]\nName=NM\n"},
      {"final line end added",
       "[Desktop Entry]\nType=Application",
       {},
       "[Desktop Entry]\nType=Application\n"},
  };
  for (auto& c : cases) {
    // Cases written with {} have an empty FindProgram, so the fake is set on every case; for cases
    // built by Opts this only sets it again.
    c.opts.FindProgram = FakeFind;
    const auto got = Rewrite(c.in, c.opts);
    // A failure is turned into its text behind a leading "!", so one string column covers both
    // outcomes.
    EXPECT_EQ(got ? *got : "!" + got.error().What(), c.want) << c.name;
  }
  // Beyond its words, the error must still match the ErrProgramNotInBackend sentinel through
  // platform::Is.
  const auto missing = Rewrite(std::string(kHead) + "Exec=ghost\n", Opts());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::Is(missing.error(), ErrProgramNotInBackend()));
}

TEST(IconTest, NameAndReplacement) {
  struct Case {
    // Only the first plain Icon key after the [Desktop Entry] header counts. Spaces around = are
    // accepted, and the rewritten line becomes Icon=new. An Icon before the header, in an action
    // group, commented out or localized is ignored. Without a match the content comes back byte
    // for byte, with no line end added.
    std::string in, name, with_new;
  } cases[] = {
      {"[Desktop Entry]\n  Icon = app\nIcon=second\n", "app",
       "[Desktop Entry]\nIcon=new\nIcon=second\n"},
      {"Icon=before\n[Desktop Action x]\nIcon=action\n[Desktop Entry]\nName=A", "",
       "Icon=before\n[Desktop Action x]\nIcon=action\n[Desktop Entry]\nName=A"},
      {"[Desktop Entry]\n#Icon=commented\nIcon[de]=x\n", "",
       "[Desktop Entry]\n#Icon=commented\nIcon[de]=x\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IconName(c.in), c.name) << c.in;
    EXPECT_EQ(SetIcon(c.in, "new"), c.with_new) << c.in;
  }
}

// Two directories share z.desktop, and the expected list has it once. B.desktop ranks before
// a.desktop by byte value. The list leaves out notes.txt and the x.desktop directory, yet keeps
// link.desktop although it points to a directory. The missing directory adds nothing.
TEST(IDsInTest, ListsEntryFilesOnceInByteOrder) {
  const std::string root = platform::fs::MkdirTemp("", "desktop-ids-").value();
  const std::string a = root + "/a", b = root + "/b";
  ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
  for (const std::string& f :
       {a + "/z.desktop", a + "/B.desktop", b + "/z.desktop", b + "/notes.txt", b + "/a.desktop"}) {
    // creat makes an empty file; closing its descriptor returns 0 only when creat succeeded.
    ASSERT_EQ(::close(::creat(f.c_str(), 0644)), 0);
  }
  ASSERT_EQ(::mkdir((b + "/x.desktop").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(a.c_str(), (b + "/link.desktop").c_str()), 0);  // a link to a directory

  EXPECT_EQ(IDsIn({a, root + "/missing", b}),
            (std::vector<std::string>{"B.desktop", "a.desktop", "link.desktop", "z.desktop"}));
  EXPECT_TRUE(IDsIn({}).empty());
  ASSERT_TRUE(platform::fs::RemoveAll(root));
}

}  // namespace
}  // namespace vendaro::desktop
