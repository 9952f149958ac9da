// Programs of Exec and TryExec values: finding the program token and binding it to a
// backend's binary.
#pragma once

#include <string>
#include <string_view>

#include "internal/desktop/desktop.hpp"

namespace vendaro::desktop {

struct ProgramToken {
  std::string_view token;  // empty when the value has none
  std::string_view rest;   // what follows the token, its leading space included
};

// Splits an Exec value into the program token (a double-quoted token runs to its closing
// quote) and the rest.
ProgramToken cutProgram(std::string_view value);
// The program name of a token: a double-quoted token loses its quotes and the backslashes
// before \, ", ` and $.
std::string unquote(std::string_view token);
// One Exec argument as the Desktop Entry Specification wants it written: double-quoted
// when it holds a reserved character (with \, ", ` and $ escaped inside), "%" doubled, and
// then the string-level escaping of the value (a backslash doubled).
std::string quote(std::string_view arg);

// The value with its program bound by find; absolute programs stay. `key` is "Exec" or
// "TryExec": a TryExec value is one path, not a command line, and is written with only the
// string-level escaping. Fails with ErrProgramNotInBackend ("%w: %s" with the name).
platform::Result<std::string> bindProgram(std::string_view key, std::string_view value,
                                          const RewriteOptions& opts);

}  // namespace vendaro::desktop
