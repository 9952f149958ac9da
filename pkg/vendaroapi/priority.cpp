#include "pkg/vendaroapi/priority.hpp"

#include "pkg/vendaroapi/json_members.hpp"

namespace vendaro::api {

using platform::Json;
using platform::Put;
using platform::Status;

namespace {

// The non-empty order of the rule under key, if there is one.
template <class Map>
const std::vector<api::Backend>* RuleOrder(const std::optional<Map>& rules,
                                           const std::string& key) {
  if (!rules) return nullptr;
  const auto it = rules->find(key);
  if (it == rules->end() || it->second.Order.empty()) return nullptr;
  return &it->second.Order;
}

// Override rules replace base rules of the same key; without override rules the base stays.
template <class Map>
void MergeRules(std::optional<Map>& result, const std::optional<Map>& overlay) {
  if (!overlay || overlay->empty()) return;
  Map merged = result.value_or(Map{});
  for (const auto& [key, rule] : *overlay) merged[key] = rule;
  result = std::move(merged);
}

}  // namespace

std::vector<api::Backend> Priority::ResolveOrder(const std::string& package_id,
                                                 const api::Category& category) const {
  if (const auto* order = RuleOrder(App, package_id)) return *order;
  if (!category.empty()) {
    if (const auto* order = RuleOrder(Category, category)) return *order;
  }
  return Default.Order;
}

Priority Priority::Merge(const Priority& override_rules) const {
  Priority result = *this;
  if (!override_rules.Default.Order.empty()) result.Default = override_rules.Default;
  MergeRules(result.Category, override_rules.Category);
  MergeRules(result.App, override_rules.App);
  return result;
}

Priority DefaultPriority() {
  Priority p;
  p.AllowUserOverride = true;
  p.Default.Order = {"flatpak", "brew", "nix", "snap", "appimage"};
  p.Category = std::map<api::Category, PriorityRule>{
      {"gui", {{"flatpak", "distrobox"}}},
      {"cli", {{"brew", "nix", "distrobox"}}},
      {"android", {{"waydroid"}}},
      {"windows", {{"wine"}}},
  };
  p.App = std::map<std::string, PriorityRule>{};
  return p;
}

void ToJson(Json& out, const PriorityRule& v) { Put(out, "order", v.Order); }

Status FromJson(const Json& in, PriorityRule& v) {
  return MemberReader(in)("order", v.Order).Done();
}

void ToJson(Json& out, const Priority& v) {
  Put(out, "allow_user_override", v.AllowUserOverride);
  Put(out, "default", v.Default);
  Put(out, "category", v.Category);
  Put(out, "app", v.App);
}

Status FromJson(const Json& in, Priority& v) {
  return MemberReader(in)("allow_user_override", v.AllowUserOverride)("default", v.Default)(
             "category", v.Category)("app", v.App)
      .Done();
}

void ToJson(Json& out, const EffectivePriority& v) {
  ToJson(out, static_cast<const Priority&>(v));
  Put(out, "system_override", v.SystemOverride);
  Put(out, "has_user_file", v.HasUserFile);
}

Status FromJson(const Json& in, EffectivePriority& v) {
  return MemberReader(in)
      .Embedded(static_cast<Priority&>(v))("system_override", v.SystemOverride)("has_user_file",
                                                                                v.HasUserFile)
      .Done();
}

}  // namespace vendaro::api
