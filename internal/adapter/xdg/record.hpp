// What the publisher wrote into a share directory, and whether what stands there now is
// still that. A file or link counts as ours only while it is recorded with the fingerprint
// of what stands at its path; a mark inside a file proves nothing, since copies carry it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/adapter/storage/sqlite.hpp"
#include "internal/platform/error.hpp"

namespace vendaro::xdg {

// Paths relative to the share directory ("applications/<id>", "icons/<theme>/...") with the
// fingerprints under which each counts as ours: one once a publish has finished, the old and
// the new one while a publish is under way, so a publish cut short leaves both kinds ours.
struct Record {
  // A publish has finished with this record: files it does not hold are never taken in.
  bool settled = false;
  std::map<std::string, std::set<std::string>> paths;
  bool operator==(const Record&) const = default;
};

// "file:<sha256 of the content>" and "link:<target>".
std::string fileFingerprint(std::string_view content);
std::string linkFingerprint(std::string_view target);

// What stands at a path of the share directory.
struct Standing {
  enum Kind {
    kNothing,     // no entry at all
    kOurs,        // recorded, unchanged since
    kUnrecorded,  // not recorded: a regular entry file carrying the backend key, or a link
    kForeign,     // anything else, a changed file among them
  } kind = kNothing;
  std::string fingerprint;  // of a regular file of at most an entry's size, or of a link
};

// Told of each step of a publish that changed the share directory, once it is done ("record
// pending", "icon staged", "icon linked", "entry staged", "entry written", "removed", "record
// final"); the tests end the process there.
using StepHook = std::function<void(std::string_view step)>;
inline void tellStep(const StepHook& step, std::string_view name) {
  if (step) step(name);
}

// Where the publisher keeps its record, between publishes and across restarts.
class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // The record of the share directory; an empty, unsettled one before its first publish.
  virtual platform::Result<Record> Load(const std::string& share) = 0;
  // Replaces the record of the share directory whole, or not at all.
  virtual platform::Status Save(const std::string& share, const Record& record) = 0;
};

// The record kept in the daemon's state database (tables xdg_published and xdg_settled,
// created when first needed); each save is one transaction.
std::shared_ptr<RecordStore> NewDBRecordStore(std::shared_ptr<storage::DB> db);

// The record of one publish: what the share directory held and was ours when it began, and
// what this publish claims.
class Ledger {
 public:
  Ledger(std::string share, Record old);

  // What stands at rel now. Entry files are read (up to an entry's size) for their
  // fingerprint and mark; links by their target.
  Standing At(const std::string& rel) const;
  // Whether content may be written, or a link to target placed, at rel: nothing stands
  // there, our own unchanged file does, or (before the record is settled) an unrecorded file
  // or link that is exactly what would be written.
  bool Placeable(const std::string& rel, const std::string& fingerprint) const;
  // The same for what At found standing at a path.
  bool Placeable(const Standing& at, const std::string& fingerprint) const;

  // rel will hold what has this fingerprint, written or kept by this publish.
  void Claim(const std::string& rel, const std::string& fingerprint);
  // rel will hold what has this fingerprint only while this publish is under way (a link
  // made under a temporary name and then renamed into place): recorded before anything is
  // written, so that a publish cut short leaves it known as ours, and not kept afterwards.
  void Stage(const std::string& rel, const std::string& fingerprint);

  const Record& Old() const { return old_; }
  // The old record with every claim and staged path added: saved before anything is changed.
  Record Pending() const;
  // The claims alone, settled: saved once the publish has finished.
  Record Final() const;

  const std::string& Share() const { return share_; }

 private:
  std::string share_;
  Record old_;
  std::map<std::string, std::string> claims_;
  std::map<std::string, std::string> staged_;
};

}  // namespace vendaro::xdg
