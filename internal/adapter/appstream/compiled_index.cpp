#include "internal/adapter/appstream/compiled_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "internal/platform/fs/fs.hpp"

namespace vendaro::appstream {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

constexpr char kMagic[8] = {'v', 'n', 'd', 'r', 'c', 'i', 'd', 'x'};
constexpr size_t kHeaderWords = 19;
// The checksum covers every byte from here on.
constexpr size_t kSealedFrom = 16;
constexpr size_t kAppWords = 12;
constexpr size_t kGroupWords = 4;
// Strings up to this length are stored once however often they occur.
constexpr size_t kInternLimit = 160;

enum Table { kAddons = 0, kBranches = 1, kVersions = 2 };

// Reads one record or list, every step checked against its end and the text area.
class Cursor {
 public:
  Cursor(const CompiledIndex& ix, size_t pos, size_t end) : ix_(ix), pos_(pos), end_(end) {}

  uint32_t u() {
    if (pos_ >= end_) {
      ok_ = false;
      return 0;
    }
    return ix_.word(pos_++);
  }
  int64_t i64() {
    const uint64_t lo = u(), hi = u();
    return static_cast<int64_t>(lo | (hi << 32));
  }
  // A count of items of per words each that fit in what is left.
  uint32_t count(size_t per) {
    const uint32_t n = u();
    if (!ok_ || n > (end_ - pos_) / per) {
      ok_ = false;
      return 0;
    }
    return n;
  }
  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ == end_; }
  void fail() { ok_ = false; }
  size_t pos() const { return pos_; }

 private:
  const CompiledIndex& ix_;
  size_t pos_, end_;
  bool ok_ = true;
};

}  // namespace

// ----- reading

uint32_t CompiledIndex::word(size_t i) const {
  uint32_t v;
  std::memcpy(&v, bytes_.data() + i * 4, 4);
  return v;
}

std::string_view CompiledIndex::text(Str s) const {
  if (s.off > text_size_ || s.len > text_size_ - s.off) return {};
  return {text_ + s.off, s.len};
}

std::string_view CompiledIndex::textAt(size_t i) const {
  if (i + 2 > words_) return {};
  return text({word(i), word(i + 1)});
}

CompiledIndex::App CompiledIndex::app(size_t i) const {
  const size_t at = apps_ + i * kAppWords;
  App a;
  a.id = textAt(at);
  a.remote = textAt(at + 2);
  a.record = word(at + 4);
  a.record_words = word(at + 5);
  a.categories = word(at + 6);
  a.category_count = word(at + 7);
  a.keywords = word(at + 8);
  a.keyword_count = word(at + 9);
  a.superseded = (word(at + 10) & 1) != 0;
  a.has_appstream = (word(at + 10) & 2) != 0;
  return a;
}

std::optional<size_t> CompiledIndex::search(uint32_t table, uint32_t count, size_t stride,
                                            std::string_view key) const {
  size_t lo = 0, hi = count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const size_t at = table + mid * stride;
    const auto cur = textAt(at);
    if (cur == key) return at;
    if (cur < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::nullopt;
}

std::optional<size_t> CompiledIndex::find(std::string_view id) const {
  auto at = search(apps_, apps_count_, kAppWords, id);
  if (!at) return std::nullopt;
  return (*at - apps_) / kAppWords;
}

std::vector<std::string_view> CompiledIndex::strings(uint32_t list, uint32_t count) const {
  std::vector<std::string_view> out;
  if (list > words_ || count > (words_ - list) / 2) return out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) out.push_back(textAt(list + 2 * size_t{i}));
  return out;
}

namespace {

// Decodes one record into e (with description false, all of it but the description), or with
// kStore false only walks it; false when it does not hold together.
// With long_text set, the lengths of its texts longer than kInternLimit are added to it.
template <bool kStore>
bool DecodeRecord(const CompiledIndex& ix, Cursor& c, Enriched& e, bool description = true,
                  uint64_t* long_text = nullptr) {
  auto skip = [&] {
    const uint32_t off = c.u(), len = c.u();
    const std::string_view v = ix.text({off, len});
    if (v.size() != len) c.fail();
    if (long_text != nullptr && v.size() > kInternLimit) *long_text += v.size();
    return v;
  };
  auto str = [&](std::string& out) {
    const std::string_view v = skip();
    if constexpr (kStore) out.assign(v);
  };
  // n items of a list, each read by one into the list's element (or a scratch one).
  auto items = [&](auto& list, uint32_t n, auto one) {
    if constexpr (kStore) {
      list.resize(n);
      for (auto& item : list) one(item);
    } else {
      typename std::remove_reference_t<decltype(list)>::value_type scratch;
      for (uint32_t i = 0; i < n && c.ok(); ++i) one(scratch);
    }
  };
  auto list = [&](std::vector<std::string>& out) { items(out, c.count(2), str); };
  str(e.Name);
  str(e.Summary);
  description ? str(e.Description) : (void)skip();
  str(e.IconURL);
  e.IconURLs.reset();
  if (c.u() != 0) {
    std::string scratch;
    auto& icons = e.IconURLs.emplace();
    for (uint32_t n = c.count(4); n > 0 && c.ok(); --n) {
      const int64_t size = c.i64();
      if constexpr (kStore) {
        str(icons[size]);
      } else {
        str(scratch);
      }
    }
  }
  str(e.Homepage);
  str(e.License);
  str(e.Remote);
  e.AppStream.reset();
  if (c.u() != 0) {
    auto& a = e.AppStream.emplace();
    str(a.Developer);
    str(a.ProjectGroup);
    list(a.Categories);
    list(a.Keywords);
    items(a.Screenshots, c.count(6), [&](api::Screenshot& s) {
      str(s.URL);
      str(s.Thumbnail);
      str(s.Caption);
    });
    items(a.Releases, c.count(6), [&](api::Release& r) {
      str(r.Version);
      str(r.Date);
      str(r.Notes);
    });
    str(a.ContentRating);
    a.ContentRatingAge = c.i64();
    list(a.Translations);
    str(a.OriginRemote);
    list(a.Paragraphs);
    for (std::string* s : {&a.DonationURL, &a.HelpURL, &a.BugtrackerURL, &a.VCSBrowserURL,
                           &a.ContributeURL, &a.TranslateURL}) {
      str(*s);
    }
    a.Verified = c.u() != 0;
    str(a.VerifiedBy);
  }
  return c.ok() && c.atEnd();
}

}  // namespace

Enriched CompiledIndex::enriched(const App& a, bool description) const {
  Enriched e;
  Cursor c(*this, a.record, size_t{a.record} + a.record_words);
  if (!DecodeRecord<true>(*this, c, e, description)) return Enriched{};
  return e;
}

SearchText CompiledIndex::searchText(const App& a) const {
  SearchText t;
  Cursor c(*this, a.record, size_t{a.record} + a.record_words);
  // A record begins with the name and the summary.
  for (std::string* s : {&t.Name, &t.Summary}) {
    const uint32_t off = c.u(), len = c.u();
    s->assign(text({off, len}));
  }
  t.HasAppStream = a.has_appstream;
  for (auto k : strings(a.keywords, a.keyword_count)) t.Keywords.emplace_back(k);
  return t;
}

bool CompiledIndex::superseded(std::string_view id) const {
  return search(superseded_, superseded_count_, 2, id).has_value();
}

std::optional<size_t> CompiledIndex::group(int table, std::string_view key) const {
  return search(groups_[table], group_counts_[table], kGroupWords, key);
}

std::vector<std::string> CompiledIndex::addons(std::string_view parent) const {
  std::vector<std::string> out;
  if (auto at = group(kAddons, parent)) {
    for (auto s : strings(word(*at + 2), word(*at + 3))) out.emplace_back(s);
  }
  return out;
}

size_t CompiledIndex::addonCount(std::string_view parent) const {
  auto at = group(kAddons, parent);
  return at ? word(*at + 3) : 0;
}

std::vector<std::string> CompiledIndex::branches(std::string_view addon) const {
  std::vector<std::string> out;
  if (auto at = group(kBranches, addon)) {
    for (auto s : strings(word(*at + 2), word(*at + 3))) out.emplace_back(s);
  }
  return out;
}

std::string CompiledIndex::version(std::string_view addon, std::string_view branch) const {
  auto at = group(kVersions, addon);
  if (!at) return {};
  // Pairs of (branch, version), sorted by branch.
  const auto pairs = strings(word(*at + 2), word(*at + 3) * 2);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (pairs[i] == branch) return std::string(pairs[i + 1]);
  }
  return {};
}

// ----- checking

namespace {

Error Damaged(std::string_view what) { return Error(fmt::format("damaged index: {}", what)); }

}  // namespace

Status CompiledIndex::check() const {
  auto range = [&](uint32_t off, uint64_t count, uint64_t per) {
    return off >= kHeaderWords && off <= words_ && count * per <= words_ - off;
  };
  // The texts longer than kInternLimit that the tables and records name, added up: each is
  // written once for the one place that names it, so together they fit in the text area. A
  // block whose places share long texts would decode into far more than it holds, and its
  // order checks would compare the same long text again and again; so a text of a table that
  // passes the sum is refused at once.
  uint64_t long_text = 0;
  auto strOK = [&](size_t at) {
    const uint32_t off = word(at), len = word(at + 1);
    if (off > text_size_ || len > text_size_ - off) return false;
    if (len > kInternLimit) long_text += len;
    return long_text <= text_size_;
  };
  // A check that failed once the sum was passed failed for the sum.
  auto damaged = [&](std::string_view what) {
    return Fail(Damaged(long_text > text_size_ ? "shared text" : what));
  };
  // A sorted list of Str of count entries, stride words apart.
  auto sortedStrs = [&](uint32_t off, uint32_t count, size_t stride) {
    std::string_view prev;
    for (uint32_t i = 0; i < count; ++i) {
      const size_t at = off + i * stride;
      if (!strOK(at)) return false;
      const auto cur = textAt(at);
      if (i > 0 && !(prev < cur)) return false;
      prev = cur;
    }
    return true;
  };
  if (!range(apps_, apps_count_, kAppWords)) return damaged("application table");
  if (!sortedStrs(apps_, apps_count_, kAppWords)) return damaged("application ids");
  if (!range(superseded_, superseded_count_, 2) || !sortedStrs(superseded_, superseded_count_, 2))
    return damaged("superseded ids");
  for (int t = 0; t < 3; ++t) {
    if (!range(groups_[t], group_counts_[t], kGroupWords) ||
        !sortedStrs(groups_[t], group_counts_[t], kGroupWords)) {
      return damaged("add-on table");
    }
    const size_t per = t == kVersions ? 4 : 2;
    for (uint32_t i = 0; i < group_counts_[t]; ++i) {
      const size_t at = groups_[t] + i * kGroupWords;
      const uint32_t off = word(at + 2), n = word(at + 3);
      if (!range(off, n, per)) return damaged("add-on list");
      for (uint32_t k = 0; k < n * per / 2; ++k) {
        if (!strOK(off + 2 * k)) return damaged("add-on list");
      }
    }
  }
  Enriched scratch;
  std::unordered_map<std::string_view, uint64_t> listing;  // by remote
  uint64_t total_listing = 0;
  for (size_t i = 0; i < apps_count_; ++i) {
    const size_t at = apps_ + i * kAppWords;
    if (!strOK(at + 2)) return damaged("remote");
    const App a = app(i);
    if (!range(a.record, a.record_words, 1) || !range(a.categories, a.category_count, 2) ||
        !range(a.keywords, a.keyword_count, 2)) {
      return damaged("application entry");
    }
    for (uint32_t k = 0; k < a.category_count; ++k) {
      if (!strOK(a.categories + 2 * k)) return damaged("categories");
    }
    for (uint32_t k = 0; k < a.keyword_count; ++k) {
      if (!strOK(a.keywords + 2 * k)) return damaged("keywords");
    }
    Cursor c(*this, a.record, size_t{a.record} + a.record_words);
    if (!DecodeRecord<false>(*this, c, scratch, true, &long_text)) return damaged("record");
    const uint64_t cost = uint64_t{a.category_count} * (a.id.size() + kCategoryEntryCost);
    total_listing += cost;
    if ((listing[a.remote] += cost) > kMaxCategoryListing ||
        total_listing > kMaxCategoryListingTotal) {
      return damaged("category lists");
    }
  }
  if (long_text > text_size_) return damaged("shared text");
  return platform::Ok();
}

namespace {

// The checksum of a block taken over its bytes as they come, in parts of any size: four lanes
// over blocks of 32 bytes, so that the multiplications of one block do not wait on each other
// and the sum runs at memory speed, then the bytes short of a block one at a time.
class ChecksumState {
 public:
  explicit ChecksumState(size_t size)
      : lane_{0x6a09e667f3bcc908ULL ^ size, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
              0xa54ff53a5f1d36f1ULL} {}

  // The next bytes of the block, from its first on.
  void Feed(std::string_view part) {
    if (seen_ < kSealedFrom) {
      const size_t skip = std::min(kSealedFrom - seen_, part.size());
      seen_ += skip;
      part.remove_prefix(skip);
    }
    seen_ += part.size();
    if (carried_ > 0) {
      const size_t take = std::min(sizeof carry_ - carried_, part.size());
      std::memcpy(carry_ + carried_, part.data(), take);
      carried_ += take;
      part.remove_prefix(take);
      if (carried_ < sizeof carry_) return;
      blocks(carry_, sizeof carry_);
      carried_ = 0;
    }
    const size_t whole = part.size() / 32 * 32;
    blocks(part.data(), whole);
    carried_ = part.size() - whole;
    std::memcpy(carry_, part.data() + whole, carried_);
  }

  uint64_t Sum() const {
    uint64_t h = lane_[0];
    for (int k = 1; k < 4; ++k) {
      h = (h ^ lane_[k]) * kMul;
      h ^= h >> 29;
    }
    for (size_t i = 0; i < carried_; ++i) {
      h = (h ^ static_cast<unsigned char>(carry_[i])) * 0x100000001b3ULL;
    }
    return h;
  }

 private:
  static constexpr uint64_t kMul = 0x9e3779b97f4a7c15ULL;

  void blocks(const char* p, size_t n) {
    for (size_t i = 0; i + 32 <= n; i += 32) {
      for (int k = 0; k < 4; ++k) {
        uint64_t v;
        std::memcpy(&v, p + i + 8 * k, 8);
        lane_[k] = (lane_[k] ^ v) * kMul;
        lane_[k] ^= lane_[k] >> 29;
      }
    }
  }

  uint64_t lane_[4];
  size_t seen_ = 0;
  char carry_[32];
  size_t carried_ = 0;
};

}  // namespace

uint64_t CompiledIndex::Checksum(std::string_view bytes) {
  ChecksumState sum(bytes.size());
  sum.Feed(bytes);
  return sum.Sum();
}

void CompiledIndex::Seal(std::string& bytes) { Seal(bytes.data(), bytes.size()); }

void CompiledIndex::Seal(char* bytes, size_t size) {
  if (size < kHeaderWords * 4) return;
  const uint64_t h = Checksum({bytes, size});
  const uint32_t w[2] = {static_cast<uint32_t>(h), static_cast<uint32_t>(h >> 32)};
  std::memcpy(bytes + 8, w, 8);
}

Result<std::shared_ptr<const CompiledIndex>> CompiledIndex::Open(
    std::string_view bytes, std::string_view key, std::shared_ptr<const void> keep_alive) {
  return open(bytes, key, std::move(keep_alive), Checksum(bytes));
}

Result<std::shared_ptr<const CompiledIndex>> CompiledIndex::open(
    std::string_view bytes, std::string_view key, std::shared_ptr<const void> keep_alive,
    uint64_t checksum) {
  std::shared_ptr<CompiledIndex> ix(new CompiledIndex());
  ix->bytes_ = bytes;
  ix->keep_alive_ = std::move(keep_alive);
  if (bytes.size() < kHeaderWords * 4 || std::memcmp(bytes.data(), kMagic, 8) != 0)
    return Fail(Damaged("not an index"));
  ix->words_ = kHeaderWords;  // for the header's own reads
  if (ix->word(4) != kCompiledIndexVersion) return Fail(Error("index of another format version"));
  const uint64_t words = ix->word(5), text_size = ix->word(6);
  if (words < kHeaderWords || words * 4 + text_size != bytes.size()) return Fail(Damaged("size"));
  const uint64_t sum = ix->word(2) | (uint64_t{ix->word(3)} << 32);
  if (sum != checksum) return Fail(Damaged("checksum"));
  ix->words_ = words;
  ix->text_ = bytes.data() + words * 4;
  ix->text_size_ = text_size;
  const uint32_t key_off = ix->word(7), key_len = ix->word(8);
  if (ix->text({key_off, key_len}).size() != key_len || ix->text({key_off, key_len}) != key)
    return Fail(Error("index of other catalogues"));
  ix->apps_ = ix->word(9);
  ix->apps_count_ = ix->word(10);
  ix->superseded_ = ix->word(11);
  ix->superseded_count_ = ix->word(12);
  for (int t = 0; t < 3; ++t) {
    ix->groups_[t] = ix->word(13 + 2 * t);
    ix->group_counts_[t] = ix->word(14 + 2 * t);
  }
  if (auto st = ix->check(); !st) return Fail(st.error());
  return std::shared_ptr<const CompiledIndex>(std::move(ix));
}

namespace {

// Reads exactly n bytes at offset; a file that ends sooner is an error.
Status ReadAt(int fd, const std::string& path, char* buf, size_t n, off_t offset) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, buf, n, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(platform::SysError("read", path, errno));
    }
    if (got == 0) return Fail(Damaged("cut short while read"));
    buf += got;
    n -= static_cast<size_t>(got);
    offset += got;
  }
  return platform::Ok();
}

// A private in-memory copy of a file, read-only once taken: it cannot change or shrink whatever
// happens to the file later. The file is read straight into address space reserved for it,
// whose pages are made usable a huge page at a time as the copy grows, so the copy costs
// neither a fault per page nor a second copy through a buffer. The checksum is taken of each
// part as it is read, while the part is still in the cache: a pass over the whole copy
// afterwards would cost more than the copy itself.
class Snapshot {
 public:
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // Copies size bytes of fd; a file that ends sooner is an error.
  static Result<std::shared_ptr<const Snapshot>> Take(int fd, const std::string& path,
                                                      size_t size) {
    auto copy = ReservedBuffer::Reserve(0, size);
    if (!copy) return Fail(copy.error());
    // Small enough to stay in the cache between its read and its sum.
    constexpr size_t kPart = size_t{256} << 10;
    ChecksumState sum(size);
    for (size_t offset = 0; offset < size;) {
      const size_t n = std::min(kPart, size - offset);
      char* at = copy->Extend(n);
      if (at == nullptr) return Fail(platform::SysError("make room for the copy of", path, ENOMEM));
      if (auto r = ReadAt(fd, path, at, n, static_cast<off_t>(offset)); !r) return Fail(r.error());
      sum.Feed({at, n});
      offset += n;
    }
    if (!copy->Freeze()) return Fail(platform::SysError("seal the copy of", path, errno));
    return std::shared_ptr<const Snapshot>(new Snapshot(std::move(*copy), sum.Sum()));
  }

  // The checksum of the copy's bytes.
  uint64_t checksum() const { return checksum_; }
  std::string_view bytes() const { return copy_.view(); }

 private:
  Snapshot(ReservedBuffer copy, uint64_t checksum) : copy_(std::move(copy)), checksum_(checksum) {}
  ReservedBuffer copy_;
  uint64_t checksum_;
};

}  // namespace

Result<std::shared_ptr<const CompiledIndex>> CompiledIndex::Read(const std::string& path,
                                                                 std::string_view key) {
  auto fd = platform::fs::OpenRegular(path, O_NOFOLLOW);
  if (!fd) return Fail(platform::Wrap("read " + path, fd.error()));
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return Fail(platform::SysError("fstat", path, errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < kHeaderWords * 4 || size > kMaxCompiledIndex) return Fail(Damaged("size"));
  // The sizes the header gives must add up to the file's before anything more is read.
  uint32_t header[kHeaderWords];
  if (auto r = ReadAt(fd->Get(), path, reinterpret_cast<char*>(header), sizeof header, 0); !r)
    return Fail(r.error());
  if (std::memcmp(header, kMagic, 8) != 0) return Fail(Damaged("not an index"));
  if (uint64_t{header[5]} * 4 + header[6] != size) return Fail(Damaged("size"));
  // A copy, not a mapping of the file: a file cut short or rewritten later cannot fault or
  // change the reads of queries. The copy is checked whole, so one taken while the file
  // changed fails its checksum.
  auto copy = Snapshot::Take(fd->Get(), path, static_cast<size_t>(size));
  if (!copy) return Fail(copy.error());
  // Grown since the fstat: not the file whose sizes were checked.
  char extra;
  if (::pread(fd->Get(), &extra, 1, static_cast<off_t>(size)) != 0) return Fail(Damaged("size"));
  const std::string_view bytes = (*copy)->bytes();
  const uint64_t checksum = (*copy)->checksum();
  return open(bytes, key, std::move(*copy), checksum);
}

// ----- building

Result<CompiledIndexBuilder> CompiledIndexBuilder::New(std::string_view key) {
  // Address space only: pages become memory as the block grows into them.
  auto recs = ReservedBuffer::Reserve(0, kMaxCompiledIndex);
  if (!recs) return Fail(recs.error());
  // A load keeps each catalogue's records and texts within kMaxCompiledIndex; the tables
  // and the texts Finish adds may pass it, and the cache then refuses the block.
  auto text = ReservedBuffer::Reserve(2 * kMaxCompiledIndex, 2 * kMaxCompiledIndex);
  if (!text) return Fail(text.error());
  return CompiledIndexBuilder(key, std::move(*recs), std::move(*text));
}

CompiledIndexBuilder::CompiledIndexBuilder(std::string_view key, ReservedBuffer recs,
                                           ReservedBuffer text)
    : key_(key), recs_(std::move(recs)), text_(std::move(text)) {}

CompiledIndex::Str CompiledIndexBuilder::text(std::string_view s) {
  if (s.empty()) return {};
  if (s.size() <= kInternLimit) {
    if (auto off = interned_.Find(text_.view(), s)) return {*off, static_cast<uint32_t>(s.size())};
  }
  const auto off = static_cast<uint32_t>(text_.size());
  if (!text_.Append(s.data(), s.size())) {
    full_ = true;
    return {};
  }
  if (s.size() <= kInternLimit) interned_.Add(s, off);
  return {off, static_cast<uint32_t>(s.size())};
}

void CompiledIndexBuilder::put(std::string_view s) {
  const auto t = text(s);
  word(t.off);
  word(t.len);
}

void CompiledIndexBuilder::putList(const std::vector<std::string>& list) {
  word(static_cast<uint32_t>(list.size()));
  for (const auto& s : list) put(s);
}

void CompiledIndexBuilder::Rollback(Mark m) {
  recs_.Truncate(m.recs);
  if (m.text < text_.size()) {
    text_.Truncate(m.text);
    interned_.ForgetFrom(static_cast<uint32_t>(m.text));
  }
  full_ = false;
}

CompiledIndexBuilder::Record CompiledIndexBuilder::AddRecord(
    const std::vector<std::string_view>& categories, const Enriched& e) {
  auto put64 = [&](int64_t v) {
    word(static_cast<uint32_t>(static_cast<uint64_t>(v)));
    word(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
  };
  Record r;
  r.at = words();
  put(e.Name);
  put(e.Summary);
  put(e.Description);
  put(e.IconURL);
  word(e.IconURLs ? 1 : 0);
  if (e.IconURLs) {
    word(static_cast<uint32_t>(e.IconURLs->size()));
    for (const auto& [size, url] : *e.IconURLs) {
      put64(size);
      put(url);
    }
  }
  put(e.Homepage);
  put(e.License);
  put(e.Remote);
  word(e.AppStream ? 1 : 0);
  if (const auto& a = e.AppStream) {
    put(a->Developer);
    put(a->ProjectGroup);
    putList(a->Categories);
    putList(a->Keywords);
    word(static_cast<uint32_t>(a->Screenshots.size()));
    for (const auto& s : a->Screenshots) {
      put(s.URL);
      put(s.Thumbnail);
      put(s.Caption);
    }
    word(static_cast<uint32_t>(a->Releases.size()));
    for (const auto& rel : a->Releases) {
      put(rel.Version);
      put(rel.Date);
      put(rel.Notes);
    }
    put(a->ContentRating);
    put64(a->ContentRatingAge);
    putList(a->Translations);
    put(a->OriginRemote);
    putList(a->Paragraphs);
    for (const std::string* s : {&a->DonationURL, &a->HelpURL, &a->BugtrackerURL, &a->VCSBrowserURL,
                                 &a->ContributeURL, &a->TranslateURL}) {
      put(*s);
    }
    word(a->Verified ? 1 : 0);
    put(a->VerifiedBy);
  }
  r.words = words() - r.at;
  for (auto c : categories) put(c);
  r.category_count = static_cast<uint32_t>(categories.size());
  if (e.AppStream) {
    for (const auto& k : e.AppStream->Keywords) put(k);
    r.keyword_count = static_cast<uint32_t>(e.AppStream->Keywords.size());
  }
  r.has_appstream = e.AppStream.has_value();
  return r;
}

Result<CompiledBlock> CompiledIndexBuilder::Finish(const std::vector<App>& apps,
                                                   const std::vector<std::string>& superseded,
                                                   const Group& addons, const Group& branches,
                                                   const Versions& versions) {
  // Table entries are laid out first; the texts they name go to the text area meanwhile.
  std::vector<uint32_t> app_table;
  app_table.reserve(apps.size() * kAppWords);
  size_t live_words = 0;  // of the records the table keeps, with their lists
  for (const App& a : apps) {
    const auto idt = text(a.id), rt = text(a.remote);
    const Record& r = a.record;
    // Offsets relative to the kept records for now; the records' place is added below.
    const auto at = static_cast<uint32_t>(live_words);
    const uint32_t cats = at + r.words;
    const uint32_t kws = cats + 2 * r.category_count;
    app_table.insert(app_table.end(),
                     {idt.off, idt.len, rt.off, rt.len, at, r.words, cats, r.category_count, kws,
                      r.keyword_count, (a.superseded ? 1u : 0u) | (r.has_appstream ? 2u : 0u), 0u});
    live_words += size_t{r.words} + 2 * (size_t{r.category_count} + r.keyword_count);
  }

  std::vector<uint32_t> tables;  // after the application table
  const size_t apps_at = kHeaderWords;
  const size_t tables_at = apps_at + app_table.size();
  auto here = [&] { return static_cast<uint32_t>(tables_at + tables.size()); };
  auto putStr = [&](std::vector<uint32_t>& out, std::string_view s) {
    const auto t = text(s);
    out.push_back(t.off);
    out.push_back(t.len);
  };
  const uint32_t super_at = here();
  for (const auto& s : superseded) putStr(tables, s);
  // Groups: entries first, their lists after all entries of the table.
  uint32_t group_at[3], group_n[3];
  auto putGroup = [&](int t, const auto& g, auto putMembers) {
    group_at[t] = here();
    group_n[t] = static_cast<uint32_t>(g.size());
    const size_t entries = tables.size();
    tables.resize(entries + g.size() * kGroupWords);
    for (size_t i = 0; i < g.size(); ++i) {
      const auto k = text(g[i].first);
      const uint32_t list = here();
      const uint32_t n = putMembers(g[i].second);
      uint32_t* e = &tables[entries + i * kGroupWords];
      e[0] = k.off;
      e[1] = k.len;
      e[2] = list;
      e[3] = n;
    }
  };
  auto members = [&](const std::vector<std::string>& list) {
    for (const auto& s : list) putStr(tables, s);
    return static_cast<uint32_t>(list.size());
  };
  putGroup(kAddons, addons, members);
  putGroup(kBranches, branches, members);
  putGroup(kVersions, versions, [&](const std::vector<std::pair<std::string, std::string>>& l) {
    for (const auto& [b, v] : l) {
      putStr(tables, b);
      putStr(tables, v);
    }
    return static_cast<uint32_t>(l.size());
  });
  const auto key = text(key_);
  const auto recs_at = static_cast<uint32_t>(tables_at + tables.size());
  for (size_t i = 0; i < app_table.size(); i += kAppWords) {
    for (size_t f : {4, 6, 8}) app_table[i + f] += recs_at;
  }
  const size_t words = recs_at + live_words;
  const uint32_t header[kHeaderWords - 2] = {0,
                                             0,
                                             kCompiledIndexVersion,
                                             static_cast<uint32_t>(words),
                                             static_cast<uint32_t>(text_.size()),
                                             key.off,
                                             key.len,
                                             static_cast<uint32_t>(apps_at),
                                             static_cast<uint32_t>(apps.size()),
                                             super_at,
                                             static_cast<uint32_t>(superseded.size()),
                                             group_at[0],
                                             group_n[0],
                                             group_at[1],
                                             group_n[1],
                                             group_at[2],
                                             group_n[2]};
  // The words go right in front of the texts, which stay where they are.
  char* out = full_ ? nullptr : text_.Front(words * 4);
  if (out == nullptr) return Fail(Error("no room for the index"));
  char* const begin = out;
  auto append = [&](const void* w, size_t n) {
    if (n == 0) return;  // an empty table has no data to copy from
    std::memcpy(out, w, n);
    out += n;
  };
  append(kMagic, 8);
  append(header, sizeof header);
  append(app_table.data(), app_table.size() * 4);
  append(tables.data(), tables.size() * 4);
  // The kept records in table order, each with its lists.
  for (const App& a : apps) {
    const Record& r = a.record;
    append(recs_.data() + size_t{r.at} * 4,
           (r.words + 2 * (size_t{r.category_count} + r.keyword_count)) * 4);
  }
  recs_ = ReservedBuffer();
  text_.Shrink();
  const size_t size = words * 4 + text_.size();
  CompiledIndex::Seal(begin, size);
  auto owner = std::make_shared<const ReservedBuffer>(std::move(text_));
  return CompiledBlock{{begin, size}, std::move(owner)};
}

}  // namespace vendaro::appstream
