// Files that no row lists for a moment: placed by a change not yet committed, or left by a
// committed one that no longer lists them. Each is written down with its identity before
// that moment begins, so that a process killed in between leaves nothing unaccounted for:
// the next start removes each such file that is still what was written down.
#pragma once

#include <string>
#include <vector>

#include "internal/adapter/storage/sqlite.hpp"
#include "internal/platform/log.hpp"

namespace vendaro::appimage {

struct pendingFile {
  std::string path;
  std::string identity;  // file_identity.hpp
};

// Logs that path stays because what is there is not the file recorded for it.
void logLeftInPlace(const std::string& path);

// Writes the records down (a record of the same path is replaced).
platform::Status notePending(storage::Tx& tx, const std::vector<pendingFile>& files);
// Forgets the records of these paths: their files are listed again, or gone.
platform::Status forgetPending(storage::Tx& tx, const std::vector<pendingFile>& files);
// Removes each file that is still what its record says, then forgets the records. A file
// that changed since stays, with a log line.
void removePending(storage::DB& db, const std::vector<pendingFile>& files);
// removePending for every record there is: what a killed process left. The number removed.
int sweepPending(storage::DB& db);

}  // namespace vendaro::appimage
