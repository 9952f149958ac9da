// Install-priority rules: which backend an install picks when the caller names none.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/json.hpp"
#include "internal/platform/json_writer.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::api {

struct PriorityRule {
  std::vector<api::Backend> Order;  // "order", always written: best first

  bool operator==(const PriorityRule&) const = default;
};

// All members always written; an absent map as null. Maps keep their keys sorted, so the
// JSON form lists them in ascending order.
struct Priority {
  bool AllowUserOverride = false;                                 // "allow_user_override"
  PriorityRule Default;                                           // "default"
  std::optional<std::map<api::Category, PriorityRule>> Category;  // "category"
  std::optional<std::map<std::string, PriorityRule>> App;         // "app": by package id

  // The order for one package: its app rule, else its category's rule, else the default
  // order, else empty. A rule with an empty order counts as no rule.
  std::vector<api::Backend> ResolveOrder(const std::string& package_id,
                                         const api::Category& category) const;

  // This rule set with override laid over it. AllowUserOverride stays this one's; a
  // non-empty default order of the override replaces ours; override category and app rules
  // replace ours of the same key (also with an empty order), the others stay.
  Priority Merge(const Priority& override_rules) const;

  bool operator==(const Priority&) const = default;
};

// The rules in force as a daemon loaded them.
struct EffectivePriority : Priority {
  bool SystemOverride = false;  // "system_override", always written
  bool HasUserFile = false;     // "has_user_file", always written

  bool operator==(const EffectivePriority&) const = default;
};

// The built-in rules, used when no rule file exists.
Priority DefaultPriority();

void WriteJson(platform::JsonWriter& w, const PriorityRule& v);
platform::Status FromJson(const platform::Json& in, PriorityRule& v);
void WriteJson(platform::JsonWriter& w, const Priority& v);
platform::Status FromJson(const platform::Json& in, Priority& v);
void WriteJson(platform::JsonWriter& w, const EffectivePriority& v);
platform::Status FromJson(const platform::Json& in, EffectivePriority& v);

}  // namespace vendaro::api
