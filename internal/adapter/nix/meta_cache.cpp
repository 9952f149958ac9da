/*
 * Keeps nix package metadata in the nix_meta_cache table, keyed by flake reference and attribute,
 * and merges it into packages. newMetaStore creates the table. PutBatch upserts a whole map in one
 * transaction, Get reads one row back, and Prune deletes the rows of flake references not kept.
 * Maintainers are joined with a unit separator into one column and split again on read.
 */
#include "internal/adapter/nix/meta_cache.hpp"

#include "internal/platform/strings.hpp"

namespace vendaro::nix {

using platform::Fail;

namespace {

constexpr char kUnitSeparator[] = "\x1f";

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS nix_meta_cache ("
    " flake_url TEXT NOT NULL,"
    " attr TEXT NOT NULL,"
    " description TEXT,"
    " long_description TEXT,"
    " homepage TEXT,"
    " license TEXT,"
    " maintainers TEXT,"
    " PRIMARY KEY (flake_url, attr))";

constexpr char kUpsert[] =
    "INSERT INTO nix_meta_cache (flake_url, attr, description, long_description, homepage,"
    " license, maintainers) VALUES (?, ?, ?, ?, ?, ?, ?)"
    " ON CONFLICT (flake_url, attr) DO UPDATE SET description = excluded.description,"
    " long_description = excluded.long_description, homepage = excluded.homepage,"
    " license = excluded.license, maintainers = excluded.maintainers";

// Empty strings are stored as SQL NULL rather than as ''.
storage::Value nullable(const std::string& s) {
  if (s.empty()) return storage::Value();
  return storage::Value(s);
}

}  // namespace

// Stops at the first member that fails to read, leaving the members read before it set.
platform::Status FromJson(const platform::Json& in, nixMeta& v) {
  if (auto st = platform::Get(in, "description", v.Description); !st) return st;
  if (auto st = platform::Get(in, "longDescription", v.LongDescription); !st) return st;
  if (auto st = platform::Get(in, "homepage", v.Homepage); !st) return st;
  if (auto st = platform::Get(in, "license", v.License); !st) return st;
  return platform::Get(in, "maintainers", v.Maintainers);
}

platform::Result<std::shared_ptr<metaStore>> newMetaStore(std::shared_ptr<storage::DB> db) {
  if (!db) return std::shared_ptr<metaStore>();
  if (auto r = db->Exec(kSchema); !r) return Fail(platform::Wrap("nix meta schema", r.error()));
  return std::make_shared<metaStore>(std::move(db));
}

std::optional<nixMeta> metaStore::Get(const platform::Context&, const std::string& flake,
                                      const std::string& attr) const {
  auto rows = db_->Query(
      "SELECT description, long_description, homepage, license, maintainers"
      " FROM nix_meta_cache WHERE flake_url = ? AND attr = ?",
      {flake, attr});
  if (!rows || rows->empty()) return std::nullopt;
  const auto& row = rows->front();
  nixMeta m;
  m.Description = row[0].Text();
  m.LongDescription = row[1].Text();
  m.Homepage = row[2].Text();
  m.License = row[3].Text();
  // An empty column leaves Maintainers empty instead of being split.
  if (const std::string joined = row[4].Text(); !joined.empty()) {
    m.Maintainers = platform::Split(joined, kUnitSeparator);
  }
  return m;
}

platform::Status metaStore::PutBatch(const platform::Context&, const std::string& flake,
                                     const std::map<std::string, nixMeta>& metas) const {
  // An empty map returns at once without opening a transaction.
  if (metas.empty()) return platform::Ok();
  bool body_ran = false;
  bool body_failed = false;
  auto st = db_->Transaction([&](storage::Tx& tx) -> platform::Status {
    body_ran = true;
    // This is set before any step that can fail, so every early return of the body leaves it true.
    // It is cleared only once all rows are written.
    body_failed = true;
    auto stmt = tx.Prepare(kUpsert);
    if (!stmt) return Fail(platform::Wrap("nix meta prepare", stmt.error()));
    for (const auto& [attr, m] : metas) {
      auto r = stmt->Exec({flake, attr, nullable(m.Description), nullable(m.LongDescription),
                           nullable(m.Homepage), nullable(m.License),
                           nullable(platform::Join(m.Maintainers, kUnitSeparator))});
      if (!r) return Fail(platform::Wrap("nix meta exec", r.error()));
    }
    body_failed = false;
    return platform::Ok();
  });
  // A body failure already carries its own prefix and is returned as it is. Any other failure came
  // before the body ran (opening the transaction) or after it succeeded (the commit), and body_ran
  // tells the two apart.
  if (st || body_failed) return st;
  return Fail(platform::Wrap(body_ran ? "nix meta commit" : "nix meta tx", st.error()));
}

platform::Status metaStore::Prune(const platform::Context&,
                                  const std::set<std::string>& keep) const {
  std::string sql = "DELETE FROM nix_meta_cache";
  storage::Args args;
  for (const auto& flake : keep) {
    // Keeping {a, b} builds "DELETE FROM nix_meta_cache WHERE flake_url NOT IN (?, ?)". An empty
    // set adds no WHERE clause and deletes every row.
    sql += args.empty() ? " WHERE flake_url NOT IN (?" : ", ?";
    args.emplace_back(flake);
  }
  if (!args.empty()) sql += ")";
  if (auto r = db_->Exec(sql, args); !r) return Fail(platform::Wrap("nix meta prune", r.error()));
  return platform::Ok();
}

void applyMeta(api::Package* pkg, const std::optional<nixMeta>& meta) {
  if (pkg == nullptr || !meta) return;
  // Only empty members are filled, so values the package already has are kept.
  if (pkg->Summary.empty()) pkg->Summary = meta->Description;
  if (pkg->Description.empty()) {
    // The long description is preferred; without one, the short description fills both members.
    pkg->Description = meta->LongDescription.empty() ? meta->Description : meta->LongDescription;
  }
  if (pkg->Homepage.empty()) pkg->Homepage = meta->Homepage;
  if (pkg->License.empty()) pkg->License = meta->License;
  // Maintainers become the developer, joined with ", ", only when the package has no AppStream
  // data yet.
  if (!meta->Maintainers.empty() && !pkg->AppStream) {
    api::AppStream as;
    as.Developer = platform::Join(meta->Maintainers, ", ");
    pkg->AppStream = std::move(as);
  }
}

}  // namespace vendaro::nix
