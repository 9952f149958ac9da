// A synthetic catalogue the size and shape of Flathub's: components with translated names,
// summaries and descriptions, screenshots, releases, icons, content ratings and add-ons.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vendaro::bench {

struct CatalogueSpec {
  int components = 5000;
  int locales = 20;           // translations of names and summaries
  int described_locales = 2;  // translations of descriptions
  int screenshots = 4;
  int releases = 5;
  uint64_t seed = 42;
};

struct GeneratedCatalogue {
  std::string path;              // the gzip file written
  int64_t xml_bytes = 0;         // size of the XML before compression
  std::vector<std::string> ids;  // application ids in document order
};

// Writes the catalogue as gzip to path, one component at a time (little memory).
GeneratedCatalogue WriteCatalogue(const std::string& path, const CatalogueSpec& spec = {});

}  // namespace vendaro::bench
