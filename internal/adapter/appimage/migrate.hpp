// The backend's three tables: creation, column migrations, and the move of older desktop
// entries and icons into the exports tree.
#pragma once

#include <cstdint>
#include <string>

#include "internal/adapter/appimage/paths.hpp"
#include "internal/adapter/storage/sqlite.hpp"

namespace vendaro::appimage {

// Creates the tables and runs the migrations: "appimages schema: %w",
// "appimages migration %q: %w", "catalog schema: %w", "catalog migration %q: %w",
// "versions schema: %w".
platform::Status migrateSchema(storage::DB& db);

// Moves desktop entries and icons recorded outside the exports tree into it and rewrites
// their rows; the number of files moved, or the error with the number moved so far.
struct exportsMove {
  int moved = 0;
  platform::Status status;
};
exportsMove moveIntoExports(storage::DB& db, const scopePaths& paths);

// Moves source to target (rename, else copy and remove); true when the file was moved.
bool relocate(const std::string& source, const std::string& target);

}  // namespace vendaro::appimage
