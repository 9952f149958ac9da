// Where the one machine-wide Homebrew installation lives. Production code uses the fixed
// home "/var/home/linuxbrew"; tests point it at a temporary directory.
#pragma once

#include <string>

namespace vendaro::brew {

inline constexpr char kHomebrewUser[] = "linuxbrew";

struct Layout {
  // The Homebrew user's home: the working directory of every command.
  std::string home = "/var/home/linuxbrew";

  std::string Prefix() const { return home + "/.linuxbrew"; }
  // Where Homebrew links the programs of installed formulae.
  std::string Bin() const { return Prefix() + "/bin"; }
  std::string Program() const { return Bin() + "/brew"; }
  std::string Applications() const { return Prefix() + "/share/applications"; }
  std::string Caskroom() const { return Prefix() + "/Caskroom"; }
  std::string Cellar() const { return Prefix() + "/Cellar"; }
};

}  // namespace vendaro::brew
