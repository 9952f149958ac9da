/*
 * Wraps a toml++ parse tree in typed lookups. Parse builds the tree once, and every lookup walks
 * it through Find. The walk separates an absent key, which gives Ok with out untouched, from a
 * wrong type on the way or at the end. A wrong type is an error naming the dotted path, the
 * expected type and the found type.
 */
#include "internal/adapter/config/toml_reader.hpp"

#include <toml++/toml.h>

#include "internal/platform/strings.hpp"

namespace vendaro::config {
namespace {

using platform::Fail;
using platform::Ok;
using platform::Status;

std::string_view TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "nothing";
  }
}

platform::Error TypeError(const TomlPath& path, size_t len, std::string_view want,
                          const toml::node& got) {
  // Only the first len keys are shown, which is the path up to the node that had the wrong type.
  std::vector<std::string> shown(path.begin(), path.begin() + static_cast<long>(len));
  return platform::Errorf("toml: {}: expected {}, found {}", platform::Join(shown, "."), want,
                          TypeName(got));
}

// The node at path, or nullptr when some part of it is absent; a part on the way that is
// not a table is an error.
platform::Result<const toml::node*> Find(const toml::table& root, const TomlPath& path) {
  const toml::node* node = &root;
  for (size_t i = 0; i < path.size(); ++i) {
    const toml::table* table = node->as_table();
    // A non-table met at step i is named by the first i keys. For {"category","gui","order"} with
    // gui a string, i is 2 and the error reads "toml: category.gui: expected table, found string".
    if (table == nullptr) return Fail(TypeError(path, i, "table", *node));
    node = table->get(path[i]);
    // A missing key anywhere ends the walk as absent, not as an error.
    if (node == nullptr) return nullptr;
  }
  return node;
}

template <class T>
Status GetScalar(const toml::table& root, const TomlPath& path, std::string_view want,
                 std::optional<T>& out) {
  auto node = Find(root, path);
  if (!node) return Fail(node.error());
  // An absent value leaves out unchanged.
  if (*node == nullptr) return Ok();
  const auto* value = (*node)->as<T>();
  if (value == nullptr) return Fail(TypeError(path, path.size(), want, **node));
  out = value->get();
  return Ok();
}

}  // namespace

platform::Result<TomlDoc> TomlDoc::Parse(std::string_view text) {
  try {
    TomlDoc doc;
    // The shared_ptr lets copies of a TomlDoc share one parsed table instead of copying it.
    doc.root_ = std::make_shared<const toml::table>(toml::parse(text));
    return doc;
  } catch (const toml::parse_error& e) {
    // Only toml++'s parse_error is caught, and the line number comes from the start of the failing
    // source region.
    return Fail(platform::Errorf("toml: line {}: {}", e.source().begin.line, e.description()));
  }
}

Status TomlDoc::Get(const TomlPath& path, std::optional<std::string>& out) const {
  return GetScalar(*root_, path, "string", out);
}

Status TomlDoc::Get(const TomlPath& path, std::optional<bool>& out) const {
  return GetScalar(*root_, path, "boolean", out);
}

Status TomlDoc::Get(const TomlPath& path, std::optional<int64_t>& out) const {
  return GetScalar(*root_, path, "integer", out);
}

Status TomlDoc::Get(const TomlPath& path, std::optional<std::vector<std::string>>& out) const {
  auto node = Find(*root_, path);
  if (!node) return Fail(node.error());
  if (*node == nullptr) return Ok();
  const toml::array* array = (*node)->as_array();
  if (array == nullptr) return Fail(TypeError(path, path.size(), "array", **node));
  std::vector<std::string> items;
  for (const toml::node& item : *array) {
    const auto* s = item.as_string();
    // One item that is not a string fails the whole array and leaves out unset, so no partial list
    // is returned.
    if (s == nullptr) return Fail(TypeError(path, path.size(), "array of strings", item));
    items.push_back(s->get());
  }
  out = std::move(items);
  return Ok();
}

Status TomlDoc::Keys(const TomlPath& path, std::optional<std::vector<std::string>>& out) const {
  auto node = Find(*root_, path);
  if (!node) return Fail(node.error());
  if (*node == nullptr) return Ok();
  const toml::table* table = (*node)->as_table();
  if (table == nullptr) return Fail(TypeError(path, path.size(), "table", **node));
  std::vector<std::string> keys;
  // Keys come in the table's iteration order, each copied out as a string.
  for (const auto& [key, value] : *table) keys.emplace_back(key.str());
  out = std::move(keys);
  return Ok();
}

}  // namespace vendaro::config
