// Metadata of nixpkgs attributes evaluated in a locked flake, kept in the state database
// (table nix_meta_cache) so that installed packages and local search hits carry
// descriptions without an evaluation per request.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/adapter/storage/sqlite.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/json.hpp"
#include "pkg/vendaroapi/package.hpp"

namespace vendaro::nix {

struct nixMeta {
  std::string Description{};               // "description"
  std::string LongDescription{};           // "longDescription"
  std::string Homepage{};                  // "homepage"
  std::string License{};                   // "license"
  std::vector<std::string> Maintainers{};  // "maintainers"
};

platform::Status FromJson(const platform::Json& in, nixMeta& v);

class metaStore {
 public:
  explicit metaStore(std::shared_ptr<storage::DB> db) : db_(std::move(db)) {}

  // The row of (flake, attr), or nothing; failures read as a miss.
  std::optional<nixMeta> Get(const platform::Context& ctx, const std::string& flake,
                             const std::string& attr) const;
  // Upserts every entry in one transaction: "nix meta tx: %w", "nix meta prepare: %w",
  // "nix meta exec: %w", "nix meta commit: %w".
  platform::Status PutBatch(const platform::Context& ctx, const std::string& flake,
                            const std::map<std::string, nixMeta>& metas) const;
  // Deletes the rows of every flake reference but those in keep (the references still in
  // use); "nix meta prune: %w". Every new lock of nixpkgs leaves the rows of the last one
  // behind, so without this the table grows with every update of the channel.
  platform::Status Prune(const platform::Context& ctx, const std::set<std::string>& keep) const;

 private:
  std::shared_ptr<storage::DB> db_;
};

// Creates the table; nothing without a handle; "nix meta schema: %w".
platform::Result<std::shared_ptr<metaStore>> newMetaStore(std::shared_ptr<storage::DB> db);

// Fills the package's empty members from the metadata; either may be absent.
void applyMeta(api::Package* pkg, const std::optional<nixMeta>& meta);

}  // namespace vendaro::nix
