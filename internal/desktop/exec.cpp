/*
 * Rewrites the program of an Exec or TryExec value into the absolute path the backend lookup
 * gives. bindProgram cuts off the program token, unquotes it and asks Find, which turns a miss
 * into an error built with WrapText around ErrProgramNotInBackend. quote then re-encodes the path
 * in two layers, Exec quoting with doubled percent signs and then string escaping. A program that
 * is already absolute returns the value unchanged.
 */
#include "internal/desktop/exec.hpp"

namespace vendaro::desktop {
namespace {

// The Desktop Entry Specification's reserved characters of an Exec argument.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// The string-level escaping of a value: backslash and the white space that would be lost.
std::string EscapeString(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The string-level unescaping of a value (\s, \n, \t, \r, \\).
std::string UnescapeString(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept; an unknown escape such as \x
    // keeps both characters.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += s[i];
    }
  }
  return out;
}

platform::Result<std::string> Find(const RewriteOptions& opts, const std::string& name) {
  std::optional<std::string> path;
  if (opts.FindProgram) path = opts.FindProgram(name);
  // An unset FindProgram counts as a miss. The message names the program, as in "exec program not
  // in backend: ghost".
  if (!path) {
    return platform::Fail(platform::WrapText(ErrProgramNotInBackend().What() + ": " + name,
                                             ErrProgramNotInBackend()));
  }
  return *path;
}

}  // namespace

ProgramToken cutProgram(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (value.empty()) return {};
  if (value.front() == '"') {
    for (size_t i = 1; i < value.size(); ++i) {
      // A backslash skips the next character, so an escaped quote does not close the token.
      if (value[i] == '\\') {
        ++i;
      } else if (value[i] == '"') {
        return {value.substr(0, i + 1), value.substr(i + 1)};
      }
    }
    return {value, {}};
  }
  const size_t space = value.find(' ');
  if (space == std::string_view::npos) return {value, {}};
  // The rest keeps its leading space: "firefox %u" splits into "firefox" and " %u", so the
  // arguments are appended back exactly as they were.
  return {value.substr(0, space), value.substr(space)};
}

std::string unquote(std::string_view token) {
  // Only a token with quotes at both ends is unquoted; inside it, a backslash is dropped only
  // before \, ", ` or $.
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::string(token);
  const std::string_view inner = token.substr(1, token.size() - 2);
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size() &&
        std::string_view("\\\"`$").find(inner[i + 1]) != std::string_view::npos) {
      ++i;
    }
    out += inner[i];
  }
  return out;
}

std::string quote(std::string_view arg) {
  std::string level;  // the argument as the Exec command line holds it
  const bool quoted = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quoted) level += '"';
  for (char c : arg) {
    if (quoted && (c == '\\' || c == '"' || c == '`' || c == '$')) level += '\\';
    level += c;
    if (c == '%') level += '%';
  }
  if (quoted) level += '"';
  // Example: /opt/a$b/run holds a reserved $, so it is quoted as "/opt/a\$b/run", and string
  // escaping then doubles that backslash to "/opt/a\\$b/run".
  return EscapeString(level);
}

platform::Result<std::string> bindProgram(std::string_view key, std::string_view value,
                                          const RewriteOptions& opts) {
  if (key == "TryExec") {
    // TryExec holds a plain path, not a command line. A quoted value is unquoted, other values
    // have their string escapes undone, and the found path gets string escaping only, so /opt/My
    // App/run stays unquoted.
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    const std::string name = quoted ? unquote(value) : UnescapeString(value);
    if (name.empty()) return platform::Fail(ErrProgramNotInBackend());
    if (name.front() == '/') return std::string(value);
    auto path = Find(opts, name);
    if (!path) return path;
    return EscapeString(*path);
  }
  const ProgramToken cut = cutProgram(value);
  if (cut.token.empty()) return platform::Fail(ErrProgramNotInBackend());
  const std::string name = unquote(cut.token);
  if (name.starts_with('/')) return std::string(value);
  auto path = Find(opts, name);
  if (!path) return path;
  return quote(*path) + std::string(cut.rest);
}

}  // namespace vendaro::desktop
