/*
 * Gives the priority records their JSON field tables and implements backend-order lookup, merging
 * and the built-in rules. ResolveOrder tries the app map by package id, then the category map,
 * then the default order. It relies on RuleOrder, which treats an absent map, a missing key and an
 * empty order all as no rule. Merge copies this rule set and lays the override over it, replacing
 * the default order whole and merging each map key by key through MergeRules. The
 * WriteJson/FromJson pairs pass each record and its table to WriteFields/ReadFields.
 */
#include "pkg/vendaroapi/priority.hpp"

#include "internal/platform/json_fields.hpp"

namespace vendaro::api {

using platform::Always;
using platform::Fields;
using platform::Json;
using platform::JsonWriter;
using platform::OmitEmpty;
using platform::ReadFields;
using platform::Status;
using platform::WriteFields;

namespace {

// The only member, "order", is written even when the list is empty.
constexpr auto kPriorityRule = Fields(Always("order", &PriorityRule::Order));

// The order of entries here is the key order of the written JSON, as the round-trip test's
// expected text shows: allow_user_override, default, category, app.
constexpr auto kPriority =
    Fields(Always("allow_user_override", &Priority::AllowUserOverride),
           Always("default", &Priority::Default), Always("category", &Priority::Category),
           Always("app", &Priority::App));

// Nests kPriority first, so the inherited members are written before system_override and
// has_user_file; the Priority member pointers apply because EffectivePriority derives from
// Priority.
constexpr auto kEffectivePriority =
    Fields(kPriority, Always("system_override", &EffectivePriority::SystemOverride),
           Always("has_user_file", &EffectivePriority::HasUserFile));

}  // namespace

namespace {

// The non-empty order of the rule under key, if there is one.
template <class Map>
const std::vector<api::Backend>* RuleOrder(const std::optional<Map>& rules,
                                           const std::string& key) {
  // An absent map has no rules, so the caller falls through to the next level.
  if (!rules) return nullptr;
  const auto it = rules->find(key);
  // An empty order is reported like a missing key, so a blank rule never stops the fallback.
  if (it == rules->end() || it->second.Order.empty()) return nullptr;
  // Points into rules; ResolveOrder copies it out before returning.
  return &it->second.Order;
}

// Override rules replace base rules of the same key; without override rules the base stays.
template <class Map>
void MergeRules(std::optional<Map>& result, const std::optional<Map>& overlay) {
  // An absent or empty overlay leaves result exactly as it was, so an absent base map stays
  // absent.
  if (!overlay || overlay->empty()) return;
  // An absent base starts from an empty map, so the overlay's keys create it.
  Map merged = result.value_or(Map{});
  // Whole rules are replaced, even ones with an empty order; ResolveOrder later treats those as no
  // rule, so the lookup falls back past them.
  for (const auto& [key, rule] : *overlay) merged[key] = rule;
  result = std::move(merged);
}

}  // namespace

std::vector<api::Backend> Priority::ResolveOrder(const std::string& package_id,
                                                 const api::Category& category) const {
  // An app rule outranks the category rule.
  if (const auto* order = RuleOrder(App, package_id)) return *order;
  // An empty category skips the map lookup entirely, even when the map holds a "" key.
  if (!category.empty()) {
    if (const auto* order = RuleOrder(Category, category)) return *order;
  }
  // Can be empty when no level has a non-empty order.
  return Default.Order;
}

Priority Priority::Merge(const Priority& override_rules) const {
  // Works on a copy, so the const base is never changed.
  Priority result = *this;
  // An empty override default keeps ours; AllowUserOverride is never taken from the override.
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
  // App is present but empty, unlike a default-constructed Priority, whose maps are absent.
  p.App = std::map<std::string, PriorityRule>{};
  return p;
}

// Each record is written and read only through its field table.
void WriteJson(JsonWriter& w, const PriorityRule& v) { WriteFields(w, v, kPriorityRule); }
Status FromJson(const Json& in, PriorityRule& v) { return ReadFields(in, v, kPriorityRule); }

void WriteJson(JsonWriter& w, const Priority& v) { WriteFields(w, v, kPriority); }
Status FromJson(const Json& in, Priority& v) { return ReadFields(in, v, kPriority); }

void WriteJson(JsonWriter& w, const EffectivePriority& v) { WriteFields(w, v, kEffectivePriority); }
Status FromJson(const Json& in, EffectivePriority& v) {
  return ReadFields(in, v, kEffectivePriority);
}

}  // namespace vendaro::api
