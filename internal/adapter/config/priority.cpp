/*
 * Reads and writes the install-priority rules file. Loading parses the file with TomlDoc and
 * decodes it into api::Priority; keys absent from the file keep their zero values. Saving encodes
 * the rules with TomlWriter and writes the result atomically. LoadFile returns a complete record
 * plus the first failure, and LoadSystem turns a missing file into success with the built-in
 * rules.
 */
#include "internal/adapter/config/priority.hpp"

#include <map>
#include <optional>
#include <vector>

#include "internal/adapter/config/toml_file.hpp"
#include "internal/adapter/config/toml_writer.hpp"
#include "internal/platform/fs/fs.hpp"

namespace vendaro::config {

using platform::Fail;
using platform::Ok;
using platform::Status;

namespace {

using RuleMap = std::map<std::string, api::PriorityRule>;

// The rules of one table of tables ("category" or "app"); absent stays absent.
Status DecodeRules(const TomlDoc& doc, const std::string& table, std::optional<RuleMap>& out) {
  std::optional<std::vector<std::string>> keys;
  if (auto st = doc.Keys({table}, keys); !st) return st;
  // A missing table leaves out unset, so the record can tell an absent table from an empty one,
  // and EncodeRules writes nothing for an absent one.
  if (!keys) return Ok();
  RuleMap rules;
  for (const std::string& key : *keys) {
    std::optional<std::vector<std::string>> order;
    if (auto st = doc.Get({table, key, "order"}, order); !st) return st;
    // A rule without "order" gets an empty list: "[category.cli]" alone decodes to cli with Order
    // {}.
    rules[key].Order = order.value_or(std::vector<std::string>{});
  }
  out = std::move(rules);
  return Ok();
}

Status Decode(const TomlDoc& doc, api::Priority& p) {
  std::optional<bool> allow;
  std::optional<std::vector<std::string>> order;
  if (auto st = doc.Get({"allow_user_override"}, allow); !st) return st;
  if (auto st = doc.Get({"default", "order"}, order); !st) return st;
  // Missing keys become false and an empty default order, not the built-in rules: a file holding
  // only a default order of ["brew"] yields exactly that one order.
  p.AllowUserOverride = allow.value_or(false);
  p.Default.Order = order.value_or(std::vector<std::string>{});
  if (auto st = DecodeRules(doc, "category", p.Category); !st) return st;
  return DecodeRules(doc, "app", p.App);
}

void EncodeRules(TomlWriter& w, std::string_view table, const std::optional<RuleMap>& rules) {
  if (!rules) return;
  // The parent header is written even for an empty map, so a present but empty map reads back as
  // present.
  w.Table({table});
  for (const auto& [key, rule] : *rules) {
    w.Table({table, key});
    w.List("order", rule.Order);
  }
}

}  // namespace

Loaded<api::Priority> LoadFile(const std::string& path) {
  auto doc = ReadTomlFile(path, "unmarshal");
  if (!doc) {
    // Only a missing file yields the built-in rules; any other read failure yields empty rules.
    if (platform::IsNotExist(doc.error())) return {api::DefaultPriority(), Fail(doc.error())};
    return {api::Priority{}, Fail(doc.error())};
  }
  api::Priority rules;
  if (auto st = Decode(*doc, rules); !st) {
    return {api::Priority{}, Fail(platform::Wrap("unmarshal " + path, st.error()))};
  }
  return {std::move(rules), Ok()};
}

platform::Result<api::Priority> LoadSystem(const Dirs& dirs) {
  auto loaded = LoadFile(SystemPriorityPath(dirs));
  // A missing file is no error here, because loaded.value already holds the built-in rules from
  // LoadFile.
  if (!loaded.status && !platform::IsNotExist(loaded.status.error())) {
    return Fail(loaded.status.error());
  }
  return std::move(loaded.value);
}

platform::Result<std::string> encodePriority(const api::Priority& rules) {
  TomlWriter w;
  w.Bool("allow_user_override", rules.AllowUserOverride);
  w.Table({"default"});
  w.List("order", rules.Default.Order);
  EncodeRules(w, "category", rules.Category);
  EncodeRules(w, "app", rules.App);
  auto text = w.Finish();
  if (!text) return Fail(platform::Wrap("marshal toml", text.error()));
  return text;
}

Status saveFile(const std::string& path, const api::Priority& rules) {
  if (auto st = platform::fs::MkdirAll(platform::fs::Dir(path), 0755); !st) return st;
  auto text = encodePriority(rules);
  if (!text) return Fail(text.error());
  if (auto st = platform::fs::WriteFileAtomic(path, *text, 0644); !st) {
    // The text names the rules file, not the temporary file the write went through: the
    // system error under the path (its errno kept for IsNotExist).
    const platform::Error& err = st.error();
    if (const int code = err.SysErrno(); code != 0) {
      return Fail(platform::Wrap("write " + path,
                                 platform::Error::FromErrno(platform::ErrnoText(code), code)));
    }
    // Without an errno, the error is wrapped as it is.
    return Fail(platform::Wrap("write " + path, err));
  }
  return platform::Ok();
}

Status SaveSystem(const api::Priority& rules, const Dirs& dirs) {
  return saveFile(SystemPriorityPath(dirs), rules);
}

Status RemoveSystemPriorityLeftover(const Dirs& dirs) {
  return platform::fs::RemoveStaleTemp(SystemPriorityPath(dirs));
}

}  // namespace vendaro::config
