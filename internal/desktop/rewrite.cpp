#include "internal/desktop/desktop.hpp"
#include "internal/desktop/exec.hpp"
#include "internal/desktop/lines.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::desktop {
namespace {

constexpr std::string_view kBackendKey = "X-Velmora-Backend";

// Where the keys added to the [Desktop Entry] group go: after its last non-blank line,
// before the blank lines that part it from the next group.
size_t InsertionPoint(const std::vector<std::string>& out, size_t end, size_t header) {
  while (end > header + 1 && Trimmed(out[end - 1]).empty()) --end;
  return end;
}

// The texts a menu shows: the format allows no control characters in them, and an escape
// sequence or a carriage return would reach whatever displays them.
bool isDisplayText(std::string_view key) {
  for (std::string_view k : {"Name", "GenericName", "Comment"}) {
    if (key == k || (key.starts_with(k) && key.size() > k.size() && key[k.size()] == '['))
      return true;
  }
  return false;
}

bool isControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

}  // namespace

platform::Result<std::string> Rewrite(std::string_view content, RewriteOptions opts) {
  const std::vector<std::string> lines = SplitLines(content);
  std::vector<std::string> out;
  out.reserve(lines.size() + 2);
  std::string group;
  bool seen_main = false, application = false;
  size_t main_header = 0;                 // output index of the current [Desktop Entry] header
  size_t ended_at = 0, ended_header = 0;  // where that group last ended, and its header

  for (const std::string& line : lines) {
    const std::string_view t = Trimmed(line);
    if (IsHeader(t)) {
      if (group == kMainGroup) {
        ended_at = out.size();
        ended_header = main_header;
      }
      group = std::string(t);
      if (group == kMainGroup) {
        seen_main = true;
        main_header = out.size();
      }
      out.push_back(line);
      continue;
    }
    const auto kv = cutKey(t);
    if (!kv) {
      out.push_back(line);
      continue;
    }
    if (kv->key == "Exec" || kv->key == "TryExec") {
      auto bound = bindProgram(kv->key, kv->value, opts);
      if (!bound) return platform::Fail(platform::Wrap(kv->key, bound.error()));
      out.push_back(std::string(kv->key) + "=" + *bound);
      continue;
    }
    // A display text holding control characters loses them; every other line stays as it was.
    std::string value(kv->value);
    const bool cleaned = isDisplayText(kv->key) && std::erase_if(value, isControl) > 0;
    if (group != kMainGroup) {
      out.push_back(cleaned ? std::string(kv->key) + "=" + value : line);
      continue;
    }
    if (kv->key == "Type") {
      application = kv->value == "Application";
    } else if (kv->key == "DBusActivatable" || kv->key == kBackendKey ||
               (kv->key == "NoDisplay" && opts.Hide)) {
      continue;
    } else if ((kv->key == "Name" || kv->key.starts_with("Name[")) && !opts.NameSuffix.empty()) {
      out.push_back(std::string(kv->key) + "=" + value + opts.NameSuffix);
      continue;
    }
    out.push_back(cleaned ? std::string(kv->key) + "=" + value : line);
  }
  if (!seen_main) return platform::Fail(ErrNoDesktopEntry());
  if (!application) return platform::Fail(ErrNotApplication());

  const bool main_is_last = group == kMainGroup;
  const size_t at = main_is_last ? InsertionPoint(out, out.size(), main_header)
                                 : InsertionPoint(out, ended_at, ended_header);
  std::vector<std::string> added;
  if (!opts.Backend.empty()) added.push_back(std::string(kBackendKey) + "=" + opts.Backend);
  if (opts.Hide) added.push_back("NoDisplay=true");
  out.insert(out.begin() + static_cast<long>(at), added.begin(), added.end());

  std::string text = platform::Join(out, "\n");
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

}  // namespace vendaro::desktop
