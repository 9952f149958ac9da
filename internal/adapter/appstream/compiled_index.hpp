// The compiled form of a catalogue index: one block of bytes that queries read in place,
// either built in memory or mapped from the file a previous load wrote.
//
// Layout (little-endian 32-bit words, then text bytes):
//   header   19 words: magic (2), checksum (2), format version, word count, text size, the
//            key and the four tables (offset and count, in words)
//   words    the tables and the records
//   text     every string once (repeated short ones interned), addressed as (offset, length)
// Tables: applications sorted by id (id, remote, record, categories, keywords, flags), the
// sorted superseded ids, and three sorted groups (add-ons by parent, branches by add-on,
// versions by add-on and branch). A record holds one application's display data.
//
// Open refuses a block whose sizes do not match its length or whose checksum (of every byte
// after it) is wrong, so chance damage is caught; it also walks every table and record once, and
// every read is checked against the block's bounds, so that no block, however made, is read out of
// bounds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/appstream/flatpak_index.hpp"
#include "internal/adapter/appstream/intern_table.hpp"
#include "internal/adapter/appstream/reserved_buffer.hpp"
#include "internal/platform/error.hpp"

namespace vendaro::appstream {

inline constexpr uint32_t kCompiledIndexVersion = 3;
// The largest block written or read: far above any real installation's catalogues.
inline constexpr size_t kMaxCompiledIndex = size_t{1} << 30;
// What the category lists of the applications of one remote may cost, each entry its
// application id and kCategoryEntryCost: the category listing names the id once per entry, so
// long ids in many categories would otherwise swell it far past the catalogue. Real remotes
// list a few categories of each application and stay far below.
inline constexpr size_t kMaxCategoryListing = size_t{16} << 20;
// And those of all remotes together, so that a block naming many remotes cannot pass the bound
// of one many times over.
inline constexpr size_t kMaxCategoryListingTotal = 4 * kMaxCategoryListing;
inline constexpr size_t kCategoryEntryCost = 32;

class CompiledIndex {
 public:
  struct Str {
    uint32_t off = 0, len = 0;
  };
  // One application, as the table holds it.
  struct App {
    std::string_view id, remote;
    uint32_t record = 0, record_words = 0;
    uint32_t categories = 0, category_count = 0;  // list of Str, trimmed
    uint32_t keywords = 0, keyword_count = 0;     // list of Str
    bool superseded = false;
    bool has_appstream = false;
  };

  // Checks the block; the key must equal the one stored. bytes must outlive the result
  // (keep_alive holds whatever owns them).
  static platform::Result<std::shared_ptr<const CompiledIndex>> Open(
      std::string_view bytes, std::string_view key, std::shared_ptr<const void> keep_alive);
  // Reads the file into memory and opens it; fails for a missing, short, oversized or
  // damaged file, and for one that changes size while it is read. The header's sizes are
  // compared with the file's before the rest is read.
  static platform::Result<std::shared_ptr<const CompiledIndex>> Read(const std::string& path,
                                                                     std::string_view key);

  // The checksum of a block, and a block's checksum set to it.
  static uint64_t Checksum(std::string_view bytes);
  static void Seal(std::string& bytes);
  static void Seal(char* bytes, size_t size);

  std::string_view bytes() const { return bytes_; }
  size_t size() const { return apps_count_; }
  App app(size_t i) const;
  // The position of id in the table, or none.
  std::optional<size_t> find(std::string_view id) const;
  // With description false, Description is left empty.
  Enriched enriched(const App& a, bool description = true) const;
  SearchText searchText(const App& a) const;
  std::vector<std::string_view> strings(uint32_t list, uint32_t count) const;
  bool superseded(std::string_view id) const;
  // The members of a group table entry (add-ons of a parent, branches of an add-on).
  std::vector<std::string> addons(std::string_view parent) const;
  size_t addonCount(std::string_view parent) const;
  std::vector<std::string> branches(std::string_view addon) const;
  std::string version(std::string_view addon, std::string_view branch) const;

  // The i-th word (i below the word count) and a text (empty when out of range).
  uint32_t word(size_t i) const;
  std::string_view text(Str s) const;

 private:
  CompiledIndex() = default;
  // Open, with the block's checksum already taken (as a copy of it was made).
  static platform::Result<std::shared_ptr<const CompiledIndex>> open(
      std::string_view bytes, std::string_view key, std::shared_ptr<const void> keep_alive,
      uint64_t checksum);
  std::string_view textAt(size_t word_index) const;
  // The word index of the entry of a sorted table whose first Str equals key.
  std::optional<size_t> search(uint32_t table, uint32_t count, size_t stride,
                               std::string_view key) const;
  std::optional<size_t> group(int table, std::string_view key) const;
  platform::Status check() const;

  std::string_view bytes_;
  std::shared_ptr<const void> keep_alive_;
  size_t words_ = 0;  // words in the block, header included
  const char* text_ = nullptr;
  size_t text_size_ = 0;
  uint32_t apps_ = 0, apps_count_ = 0;
  uint32_t superseded_ = 0, superseded_count_ = 0;
  uint32_t groups_[3] = {}, group_counts_[3] = {};
};

// A block built in memory, with what owns its bytes.
struct CompiledBlock {
  std::string_view bytes;
  std::shared_ptr<const void> owner;
};

// Builds a block as a load decodes: one record per component as it arrives, in any order,
// then the sorted tables in Finish, which keeps only the records the tables name. Records and
// texts grow in place and the tables are laid down in front of the texts, so nothing of the
// block is copied more than once.
class CompiledIndexBuilder {
 public:
  using Group = std::vector<std::pair<std::string, std::vector<std::string>>>;
  using Versions =
      std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

  // Where one application's record lies among the records; its categories and keywords
  // follow it.
  struct Record {
    uint32_t at = 0, words = 0;
    uint32_t category_count = 0, keyword_count = 0;
    bool has_appstream = false;
  };
  struct App {
    std::string_view id, remote;
    Record record;
    bool superseded = false;
  };
  // What the builder held at one point, to drop what came after it.
  struct Mark {
    size_t recs = 0, text = 0;
  };

  // Fails when the room for a block cannot be reserved.
  static platform::Result<CompiledIndexBuilder> New(std::string_view key);
  // categories as listed, trimmed.
  Record AddRecord(const std::vector<std::string_view>& categories, const Enriched& display);
  Mark mark() const { return {recs_.size(), text_.size()}; }
  // Drops every record and text added after m (records handed out since are void).
  void Rollback(Mark m);
  // The bytes of the records and texts added so far; past kMaxCompiledIndex once they did not
  // fit.
  size_t size() const { return full_ ? kMaxCompiledIndex + 1 : recs_.size() + text_.size(); }
  // apps in ascending id order; the other tables sorted by key, members in the order they
  // are to be answered. The builder is spent afterwards.
  platform::Result<CompiledBlock> Finish(const std::vector<App>& apps,
                                         const std::vector<std::string>& superseded,
                                         const Group& addons, const Group& branches,
                                         const Versions& versions);

 private:
  CompiledIndexBuilder(std::string_view key, ReservedBuffer recs, ReservedBuffer text);
  CompiledIndex::Str text(std::string_view s);
  void word(uint32_t w) { full_ = !recs_.Append(&w, 4) || full_; }
  uint32_t words() const { return static_cast<uint32_t>(recs_.size() / 4); }
  void put(std::string_view s);
  void putList(const std::vector<std::string>& list);

  std::string key_;
  ReservedBuffer recs_;  // records and lists as 32-bit words, offsets relative to the first
  ReservedBuffer text_;  // with room in front for the tables and records
  InternTable interned_;
  bool full_ = false;  // something did not fit
};

}  // namespace vendaro::appstream
