// Package details from the package-search service, kept in the state database for six
// hours (table nix_es_cache).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/adapter/storage/sqlite.hpp"
#include "internal/platform/context.hpp"
#include "pkg/vendaroapi/package.hpp"

namespace vendaro::nix {

class esStore {
 public:
  explicit esStore(std::shared_ptr<storage::DB> db) : db_(std::move(db)) {}

  // A fresh entry (written at most 6 h ago), or nothing; failures read as a miss.
  std::optional<api::Package> Get(const platform::Context& ctx, const std::string& index,
                                  const std::string& attr) const;
  // Inserts or replaces the entry; failures are ignored.
  void Put(const platform::Context& ctx, const std::string& index, const std::string& attr,
           const api::Package& pkg) const;

  // Seconds since the epoch; replaced by tests.
  std::function<int64_t()> now;

 private:
  std::shared_ptr<storage::DB> db_;
};

// Creates the table; nothing without a handle; "nix es cache schema: %w".
platform::Result<std::shared_ptr<esStore>> newESStore(std::shared_ptr<storage::DB> db);

}  // namespace vendaro::nix
