#include "internal/adapter/appstream/parser.hpp"

#include <expat.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/gzip/read_ahead.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appstream {

using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

constexpr int kChunk = 256 * 1024;
// Longest text kept of one field (a name, a summary, the markup of a description, an
// attribute); the rest is dropped at a character boundary.
constexpr std::size_t kFieldLimit = 64 * 1024;
// What one component may hold in all: its texts and attributes, and kItemCost for each item
// of its lists, so that a component of many maximal fields or of countless empty ones cannot
// swell the index or a reply. What passes the bound is dropped and the cut logged.
constexpr std::size_t kComponentLimit = 1024 * 1024;
constexpr std::size_t kItemCost = 64;
// Items kept of any one list (keywords, releases, screenshots, translations, images, ...).
constexpr std::size_t kListLimit = 1000;
// The XML of a whole document, after decompression, and its components.
constexpr std::size_t kDocumentLimit = std::size_t{256} << 20;
constexpr std::size_t kMaxComponents = 100000;
// Elements open at once: a real catalogue nests a dozen deep. Expat keeps every open element
// and so do we, so without a bound a document of nothing but start tags would cost tens of
// times its size.
constexpr std::size_t kMaxDepth = 256;
// Bytes of one token (a tag with its attributes, a comment, a declaration) not yet parsed.
// Expat parses a token again from its start at every chunk until the token ends, so one
// token of many chunks costs time in the square of its length; a real one is far shorter.
constexpr std::size_t kTokenLimit = std::size_t{1} << 20;

// Appends what fits of data under kFieldLimit and within budget, which it reduces; a cut
// falls before the UTF-8 character it would split. Returns false when data did not fit: the
// text is then full, and nothing more is appended to it.
bool AppendCapped(std::string& text, const char* data, std::size_t len, std::size_t& budget) {
  const std::size_t room =
      std::min(kFieldLimit > text.size() ? kFieldLimit - text.size() : 0, budget);
  if (len <= room) {
    text.append(data, len);
    budget -= len;
    return true;
  }
  std::size_t cut = room;
  // Back to the lead byte of the character at the cut (continuation bytes are 10xxxxxx).
  while (cut > 0 && (static_cast<unsigned char>(data[cut]) & 0xC0) == 0x80) --cut;
  text.append(data, cut);
  budget -= cut;
  return false;
}

// What an open element is, for the choice of its children.
enum class Kind : uint8_t {
  kDoc,           // before the root
  kComponents,    // the catalogue root
  kComponent,     // one component
  kLeaf,          // an element whose character data is kept in Frame::text
  kSkip,          // an element nobody reads, with everything below it
  kCapture,       // a description: its inner markup is kept raw in Frame::text
  kCaptureChild,  // an element inside a description
  kDeveloper,
  kCategories,
  kKeywords,
  kScreenshots,
  kScreenshot,
  kReleases,
  kRelease,
  kContentRating,
  kReplaces,
  kCustom,
  kMetadata,
};

struct Frame {
  Kind kind;
  std::string* text = nullptr;
  bool full = false;  // the text reached kFieldLimit
};

// What follows the last colon, found in the one pass that measures the name.
std::string_view LocalName(const char* name) {
  const char* local = name;
  const char* end = name;
  for (; *end != 0; ++end) {
    if (*end == ':') local = end + 1;
  }
  return {local, static_cast<size_t>(end - local)};
}

// The value of the last attribute with this local name, or nullptr.
const char* Attr(const char** attrs, std::string_view name) {
  const char* found = nullptr;
  for (; attrs[0] != nullptr; attrs += 2) {
    if (LocalName(attrs[0]) == name) found = attrs[1];
  }
  return found;
}

// Decimal integer attribute: absent or empty is 0; anything else must be a number.
std::optional<Error> AttrInt(const char** attrs, std::string_view name, int64_t& out) {
  const char* v = Attr(attrs, name);
  if (v == nullptr || *v == 0) return std::nullopt;
  const std::string_view raw(v);
  std::string_view s = platform::TrimSpace(raw);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto syntax = [&](const char* why) {
    return Error(fmt::format("strconv.ParseInt: parsing {}: {}",
                             platform::GoQuote(platform::TrimSpace(raw)), why));
  };
  if (s.empty()) return syntax("invalid syntax");
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return syntax("invalid syntax");
    if (n > (uint64_t(1) << 63) / 10) return syntax("value out of range");
    n = n * 10 + uint64_t(c - '0');
  }
  if (n > (neg ? (uint64_t(1) << 63) : (uint64_t(1) << 63) - 1))
    return syntax("value out of range");
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return std::nullopt;
}

class Decoder {
 public:
  Decoder(const ComponentSink& sink, const Locales* chosen_for, platform::Logger* logger)
      : sink_(sink),
        chosen_for_(chosen_for),
        logger_(logger != nullptr ? *logger : *platform::Logger::Default()),
        parser_(XML_ParserCreate(nullptr)) {
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Decoder::OnStart, &Decoder::OnEnd);
    XML_SetCharacterDataHandler(parser_, &Decoder::OnText);
    XML_SetDefaultHandlerExpand(parser_, &Decoder::OnRaw);
    XML_SetEntityDeclHandler(parser_, &Decoder::OnEntityDecl);
    stack_.reserve(32);
    stack_.push_back({Kind::kDoc});
  }
  ~Decoder() { XML_ParserFree(parser_); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  Result<components> Run(ByteReader& in) {
    while (true) {
      void* buf = XML_GetBuffer(parser_, kChunk);
      if (buf == nullptr) return Fail(Error("out of memory"));
      auto got = in.Read(static_cast<char*>(buf), kChunk);
      if (!got) return Fail(got.error());
      read_ += *got;
      if (read_ > kDocumentLimit)
        return Fail(Error(fmt::format("document larger than {} MiB", kDocumentLimit >> 20)));
      const bool final = *got == 0;
      if (XML_ParseBuffer(parser_, static_cast<int>(*got), final) != XML_STATUS_OK) {
        if (error_) return Fail(*error_);
        if (root_done_) break;
        return Fail(
            Error(fmt::format("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(parser_),
                              XML_ErrorString(XML_GetErrorCode(parser_)))));
      }
      if (root_done_ || final) break;
      // Where the token being parsed begins (none while none has been seen).
      const XML_Index at = XML_GetCurrentByteIndex(parser_);
      if (read_ - static_cast<std::size_t>(std::max<XML_Index>(at, 0)) > kTokenLimit)
        return Fail(Error(fmt::format("a token longer than {} KiB", kTokenLimit >> 10)));
    }
    if (!root_done_) return Fail(Error("unexpected EOF"));
    return std::move(root_);
  }

 private:
  static void OnStart(void* self, const char* name, const char** attrs) {
    static_cast<Decoder*>(self)->Start(LocalName(name), attrs);
  }
  static void OnEnd(void* self, const char*) { static_cast<Decoder*>(self)->End(); }
  static void OnText(void* self, const char* s, int len) {
    auto* d = static_cast<Decoder*>(self);
    Frame& top = d->stack_.back();
    if (top.kind == Kind::kLeaf) {
      if (!top.full) {
        top.full = !AppendCapped(*top.text, s, static_cast<size_t>(len), d->budget_);
        if (top.full) d->Cut("text");
      }
    } else if (top.kind == Kind::kCapture || top.kind == Kind::kCaptureChild) {
      XML_DefaultCurrent(d->parser_);
    }
  }
  // A catalogue declares no entities of its own. One that does is refused before any is
  // used: expat bounds their expansion only to a multiple of the input, and a few megabytes of
  // references to one long entity inside an attribute become gigabytes held at once.
  static void OnEntityDecl(void* self, const XML_Char* name, int, const XML_Char*, int,
                           const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Decoder*>(self)->Abort(
        Error(fmt::format("entity declarations are not accepted ({})",
                          platform::CutUTF8(name, platform::kEchoLimit))));
  }
  // Raw markup of the current event, asked for inside descriptions (and comments there).
  static void OnRaw(void* self, const char* s, int len) {
    auto* d = static_cast<Decoder*>(self);
    if (d->capturing_ && !d->capture_full_) {
      d->capture_full_ = !AppendCapped(d->capture_, s, static_cast<size_t>(len), d->budget_);
      if (d->capture_full_) d->Cut("text");
    }
  }

  // Expat still reports the end of an empty element stopped in its start handler, so the
  // caller pushes a frame for it all the same.
  void Abort(Error e) {
    if (!error_) error_ = std::move(e);
    XML_StopParser(parser_, XML_FALSE);
  }

  void Push(Kind kind, std::string* text = nullptr) { stack_.push_back({kind, text}); }
  void Leaf(std::string& target) {
    target.clear();
    Push(Kind::kLeaf, &target);
  }
  // The markup gathers in one buffer that keeps its room from capture to capture, and goes to
  // target whole at the end, so a description grows no string of its own piece by piece.
  void Capture(std::string& target) {
    capture_.clear();
    capturing_ = true;
    capture_full_ = false;
    Push(Kind::kCapture, &target);
  }
  // The entry a translated element is read into, or nullptr when it cannot be the chosen
  // one: with locales to choose for, a list holds only the best entry so far.
  // The rank of the entry kept is remembered for the next sibling translation of the same list;
  // anything that may move or empty a list (a new item of any list, a new component) forgets it.
  template <class T>
  T* Translated(std::vector<T>& list, const char** attrs, std::string_view what) {
    std::string lang = AttrText(attrs, "lang");
    if (chosen_for_ != nullptr && !list.empty()) {
      const size_t rank = localeRank(lang, *chosen_for_);
      const size_t kept =
          ranked_ == &list ? ranked_rank_ : localeRank(list.front().Lang, *chosen_for_);
      ranked_ = &list;
      ranked_rank_ = std::min(rank, kept);
      if (rank >= kept) return nullptr;
      list.front() = T{};
      list.front().Lang = std::move(lang);
      return &list.front();
    }
    T* t = Item(list, what);
    if (t != nullptr) t->Lang = std::move(lang);
    return t;
  }

  // Notes that something of the current component was dropped, by what it was.
  void Cut(std::string_view what) {
    if (std::find(cut_.begin(), cut_.end(), what) == cut_.end()) cut_.emplace_back(what);
  }
  // A new item of a list of the current component, or nullptr (and the cut noted) when the
  // list or the component is full.
  template <class T>
  T* Item(std::vector<T>& list, std::string_view what) {
    ranked_ = nullptr;
    if (list.size() >= kListLimit || budget_ < kItemCost) {
      Cut(what);
      return nullptr;
    }
    budget_ -= kItemCost;
    return &list.emplace_back();
  }
  // An attribute's value, cut to the field limit and charged to the component.
  std::string AttrText(const char** attrs, std::string_view name) {
    const char* v = Attr(attrs, name);
    std::string out;
    if (v != nullptr && !AppendCapped(out, v, std::strlen(v), budget_)) Cut("text");
    return out;
  }
  void LocText(std::vector<localizedText>& list, const char** attrs, std::string_view what) {
    if (auto* t = Translated(list, attrs, what)) return Push(Kind::kLeaf, &t->Text);
    Push(Kind::kSkip);
  }
  void LocXML(std::vector<localizedXML>& list, const char** attrs, std::string_view what) {
    if (auto* t = Translated(list, attrs, what)) return Capture(t->Inner);
    Push(Kind::kSkip);
  }
  // A leaf that becomes a new item of list, or is skipped when the list is full.
  void LeafItem(std::vector<std::string>& list, std::string_view what) {
    if (auto* t = Item(list, what)) return Push(Kind::kLeaf, t);
    Push(Kind::kSkip);
  }
  // A malformed size fails a metainfo file; in a catalogue only its component is dropped.
  bool Size(const char** attrs, int64_t& width, int64_t& height) {
    for (auto [name, out] :
         {std::pair<std::string_view, int64_t*>{"width", &width}, {"height", &height}}) {
      if (auto err = AttrInt(attrs, name, *out)) {
        if (root_.XMLName == "components") {
          drop_component_ = true;
        } else {
          Abort(std::move(*err));
        }
        return false;
      }
    }
    return true;
  }

  void Start(std::string_view name, const char** attrs) {
    if (stack_.size() > kMaxDepth) {
      Abort(Error(fmt::format("elements nested deeper than {}", kMaxDepth)));
      return Push(Kind::kSkip);
    }
    const Kind parent = stack_.back().kind;
    switch (parent) {
      case Kind::kDoc:
        root_.XMLName = std::string(name);
        if (name == "components") {
          budget_ = kFieldLimit;
          root_.Origin = AttrText(attrs, "origin");
          return Push(Kind::kComponents);
        }
        if (name == "component") return StartComponent(attrs);
        Abort(Error(
            fmt::format("expected element type <components> or <component> but have <{}>", name)));
        return Push(Kind::kSkip);
      case Kind::kComponents:
        if (name == "component") return StartComponent(attrs);
        return Push(Kind::kSkip);
      case Kind::kComponent:
        return ComponentChild(name, attrs);
      case Kind::kCapture:
      case Kind::kCaptureChild:
        XML_DefaultCurrent(parser_);
        return Push(Kind::kCaptureChild);
      case Kind::kDeveloper:
        if (name == "name") {
          LocText(cur_.Developer.Names, attrs, "developer names");
          return;
        }
        return Push(Kind::kSkip);
      case Kind::kCategories:
      case Kind::kKeywords:
        if (parent == Kind::kCategories && name == "category")
          return LeafItem(cur_.Categories.Items, "categories");
        if (parent == Kind::kKeywords && name == "keyword")
          return LeafItem(cur_.Keywords.Items, "keywords");
        return Push(Kind::kSkip);
      case Kind::kScreenshots:
        if (name == "screenshot") {
          auto* shot = Item(cur_.Screenshots.Items, "screenshots");
          if (shot == nullptr) return Push(Kind::kSkip);
          shot->Type = AttrText(attrs, "type");
          return Push(Kind::kScreenshot);
        }
        return Push(Kind::kSkip);
      case Kind::kScreenshot: {
        auto& shot = cur_.Screenshots.Items.back();
        if (name == "caption") {
          LocText(shot.Captions, attrs, "captions");
          return;
        }
        if (name == "image") {
          auto* img = Item(shot.Images, "images");
          if (img == nullptr) return Push(Kind::kSkip);
          img->Type = AttrText(attrs, "type");
          if (!Size(attrs, img->Width, img->Height)) return Push(Kind::kSkip);
          return Push(Kind::kLeaf, &img->URL);
        }
        return Push(Kind::kSkip);
      }
      case Kind::kReleases:
        if (name == "release") {
          auto* rel = Item(cur_.Releases.Items, "releases");
          if (rel == nullptr) return Push(Kind::kSkip);
          rel->Version = AttrText(attrs, "version");
          rel->Date = AttrText(attrs, "date");
          rel->Timestamp = AttrText(attrs, "timestamp");
          return Push(Kind::kRelease);
        }
        return Push(Kind::kSkip);
      case Kind::kRelease:
        if (name == "description")
          return LocXML(cur_.Releases.Items.back().Descriptions, attrs, "release descriptions");
        return Push(Kind::kSkip);
      case Kind::kContentRating:
        if (name == "content_attribute") {
          auto* a = Item(cur_.ContentRating.Attributes, "content attributes");
          if (a == nullptr) return Push(Kind::kSkip);
          a->ID = AttrText(attrs, "id");
          return Push(Kind::kLeaf, &a->Value);
        }
        return Push(Kind::kSkip);
      case Kind::kReplaces:
        if (name == "id") return LeafItem(cur_.Replaces.IDs, "replaces");
        return Push(Kind::kSkip);
      case Kind::kCustom:
      case Kind::kMetadata:
        if (name == "value") {
          auto& values = parent == Kind::kCustom ? cur_.Custom.Values : cur_.Metadata.Values;
          auto* v = Item(values, parent == Kind::kCustom ? "custom" : "metadata");
          if (v == nullptr) return Push(Kind::kSkip);
          v->Key = AttrText(attrs, "key");
          return Push(Kind::kLeaf, &v->Text);
        }
        return Push(Kind::kSkip);
      case Kind::kLeaf:
      case Kind::kSkip:
        return Push(Kind::kSkip);
    }
  }

  void StartComponent(const char** attrs) {
    if (++components_ > kMaxComponents) {
      Abort(Error(fmt::format("more than {} components", kMaxComponents)));
      return Push(Kind::kSkip);
    }
    cur_ = Component{};
    ranked_ = nullptr;
    drop_component_ = false;
    budget_ = kComponentLimit;
    cut_.clear();
    cur_.XMLName = "component";
    cur_.Type = AttrText(attrs, "type");
    Push(Kind::kComponent);
  }

  void ComponentChild(std::string_view name, const char** attrs) {
    Component& c = cur_;
    switch (name.empty() ? 0 : name[0]) {
      case 'b':
        if (name == "bundle") {
          if (Attr(attrs, "type") != nullptr) c.Bundle.Type = AttrText(attrs, "type");
          return Leaf(c.Bundle.Ref);
        }
        break;
      case 'c':
        if (name == "categories") return Push(Kind::kCategories);
        if (name == "content_rating") {
          if (Attr(attrs, "type") != nullptr) c.ContentRating.Type = AttrText(attrs, "type");
          return Push(Kind::kContentRating);
        }
        if (name == "custom") return Push(Kind::kCustom);
        break;
      case 'd':
        if (name == "description") return LocXML(c.Descriptions, attrs, "descriptions");
        if (name == "developer") return Push(Kind::kDeveloper);
        if (name == "developer_name") {
          LocText(c.DeveloperLegacy, attrs, "developer names");
          return;
        }
        break;
      case 'e':
        if (name == "extends") return LeafItem(c.Extends, "extends");
        break;
      case 'i':
        if (name == "id") return Leaf(c.ID);
        if (name == "icon") {
          auto* ic = Item(c.Icons, "icons");
          if (ic == nullptr) return Push(Kind::kSkip);
          ic->Type = AttrText(attrs, "type");
          if (!Size(attrs, ic->Width, ic->Height)) return Push(Kind::kSkip);
          return Push(Kind::kLeaf, &ic->Path);
        }
        break;
      case 'k':
        if (name == "keywords") return Push(Kind::kKeywords);
        break;
      case 'm':
        if (name == "metadata") return Push(Kind::kMetadata);
        break;
      case 'n':
        if (name == "name") {
          LocText(c.Names, attrs, "names");
          return;
        }
        break;
      case 'p':
        if (name == "project_group") return Leaf(c.ProjectGroup);
        if (name == "project_license") return Leaf(c.ProjectLicense);
        break;
      case 'r':
        if (name == "releases") return Push(Kind::kReleases);
        if (name == "replaces") return Push(Kind::kReplaces);
        break;
      case 's':
        if (name == "summary") {
          LocText(c.Summaries, attrs, "summaries");
          return;
        }
        if (name == "screenshots") return Push(Kind::kScreenshots);
        break;
      case 't':
        if (name == "translation") {
          auto* t = Item(c.Translations, "translations");
          if (t == nullptr) return Push(Kind::kSkip);
          return Push(Kind::kLeaf, &t->Locale);
        }
        break;
      case 'u':
        if (name == "url") {
          auto* u = Item(c.URLs, "urls");
          if (u == nullptr) return Push(Kind::kSkip);
          u->Type = AttrText(attrs, "type");
          return Push(Kind::kLeaf, &u->Ref);
        }
        break;
    }
    Push(Kind::kSkip);
  }

  void End() {
    const Frame top = stack_.back();
    stack_.pop_back();
    switch (top.kind) {
      case Kind::kCaptureChild:
        XML_DefaultCurrent(parser_);
        return;
      case Kind::kCapture:
        *top.text = capture_;
        capturing_ = false;
        return;
      case Kind::kComponent:
        if (!cut_.empty()) {
          logger_.Warn("appstream component cut to its bounds",
                       {{"component", platform::CutUTF8(cur_.ID, platform::kEchoLimit)},
                        {"cut", platform::Join(cut_, ", ")}});
        }
        if (!drop_component_) sink_(std::move(cur_));
        break;
      default:
        break;
    }
    if (stack_.size() == 1) {  // the root has ended; what follows it is not read
      root_done_ = true;
      XML_StopParser(parser_, XML_FALSE);
    }
  }

  const ComponentSink& sink_;
  const Locales* chosen_for_;
  platform::Logger& logger_;
  std::size_t read_ = 0;          // bytes of XML read
  std::size_t components_ = 0;    // components begun
  std::size_t budget_ = 0;        // what the current component may still hold
  std::vector<std::string> cut_;  // what of it was dropped
  XML_Parser parser_;
  std::vector<Frame> stack_;
  Component cur_;
  components root_;
  std::string capture_;  // the markup of the description being read
  bool capturing_ = false;
  bool capture_full_ = false;
  const void* ranked_ = nullptr;  // the translated list whose kept entry has ranked_rank_
  size_t ranked_rank_ = 0;
  bool drop_component_ = false;  // the current component had a malformed attribute
  std::optional<Error> error_;
  bool root_done_ = false;
};

class IstreamReader : public ByteReader {
 public:
  explicit IstreamReader(std::istream& in) : in_(in) {}
  Result<size_t> Read(char* buf, size_t n) override {
    in_.read(buf, static_cast<std::streamsize>(n));
    if (in_.bad()) return Fail(Error("read error"));
    return static_cast<size_t>(in_.gcount());
  }

 private:
  std::istream& in_;
};

Error DecodeError(const Error& cause) { return platform::Wrap("decode appstream xml", cause); }

}  // namespace

Result<components> ParseEach(ByteReader& in, const ComponentSink& sink, const Locales* chosen_for,
                             platform::Logger* logger) {
  Decoder d(sink, chosen_for, logger);
  auto root = d.Run(in);
  if (!root) return Fail(DecodeError(root.error()));
  return root;
}

Result<components> ParseFileEach(const std::string& path, const ComponentSink& sink,
                                 const Locales* chosen_for, platform::Logger* logger) {
  auto fd = platform::fs::OpenRegular(path);
  if (!fd) return Fail(platform::Wrap("read " + path, fd.error()));
  std::unique_ptr<ByteReader> in = std::make_unique<platform::gzip::FileReader>(fd->Release());
  if (path.ends_with(".gz")) {
    auto gz = platform::gzip::Reader::Open(std::move(in));
    if (!gz)
      return Fail(
          platform::WrapText(fmt::format("gunzip {}: {}", path, gz.error().What()), gz.error()));
    // Inflating runs beside the parse rather than between its steps.
    in = platform::gzip::ReadAhead::Wrap(std::move(*gz));
  }
  return ParseEach(*in, sink, chosen_for, logger);
}

namespace {

Result<components> Collect(const std::function<Result<components>(const ComponentSink&)>& run) {
  std::vector<Component> list;
  auto root = run([&](Component&& c) { list.push_back(std::move(c)); });
  if (!root) return root;
  root->Components = std::move(list);
  return root;
}

}  // namespace

Result<components> ParseFile(const std::string& path) {
  return Collect([&](const ComponentSink& sink) { return ParseFileEach(path, sink); });
}

Result<components> Parse(std::istream& in) {
  IstreamReader reader(in);
  return Collect([&](const ComponentSink& sink) { return ParseEach(reader, sink); });
}

}  // namespace vendaro::appstream
