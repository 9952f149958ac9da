// Reading JSON from outside: a scan for the bounds first, then one builder over nlohmann's
// event interface that builds only the parts a caller keeps.
#include <array>
#include <unordered_map>
#include <utility>

#include "internal/platform/json.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::platform {

const Error& ErrJsonTooDeep() {
  static const Error err("json: nested too deeply");
  return err;
}

const Error& ErrJsonTooManyItems() {
  static const Error err("json: too many items");
  return err;
}

const Error& ErrJsonTooLarge() {
  static const Error err("json: document too large");
  return err;
}

Status ScanJson(std::string_view text, const JsonBounds& bounds) {
  if (bounds.max_bytes > 0 && text.size() > bounds.max_bytes) return Fail(ErrJsonTooLarge());
  // Separators seen in the array or object open at each depth.
  std::array<size_t, kMaxJsonDepth + 1> commas{};
  size_t depth = 0;
  // Every element is the first of its array or object or follows a separator: arrays and
  // objects opened plus separators seen bound the elements of the whole text.
  size_t total = 0;
  const auto too_many = [&] {
    return bounds.max_total_items > 0 && ++total > bounds.max_total_items;
  };
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    switch (*p++) {
      case '"':
        while (p < end) {
          const char c = *p++;
          if (c == '"') break;
          if (c == '\\' && p < end) ++p;
        }
        break;
      case '[':
      case '{':
        if (depth == kMaxJsonDepth) return Fail(ErrJsonTooDeep());
        if (too_many()) return Fail(ErrJsonTooManyItems());
        commas[++depth] = 0;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ',':
        if (depth > 0 && (++commas[depth] >= bounds.max_items || too_many())) {
          return Fail(ErrJsonTooManyItems());
        }
        break;
      default:
        break;
    }
  }
  return Ok();
}

namespace {

// nlohmann's message without its prefix; the last token read, which is the caller's text,
// only quoted and cut short.
std::string parseErrorText(const std::string& message) {
  std::string what = message;
  const auto pos = what.find("parse error");
  if (pos != std::string::npos) what = what.substr(pos);
  constexpr std::string_view kLastRead = "last read: '";
  const auto at = what.find(kLastRead);
  const auto end = what.rfind('\'');
  if (at != std::string::npos && end != std::string::npos && end >= at + kLastRead.size()) {
    const size_t start = at + kLastRead.size();
    what = what.substr(0, at) + "last read: " + QuoteCut(what.substr(start, end - start)) +
           what.substr(end + 1);
  }
  return what;
}

// An object holding more members than this finds its keys through a hash index instead of
// comparing each (nlohmann's insertion-ordered objects look keys up one by one).
constexpr size_t kIndexedObject = 16;

// Builds the tree from nlohmann's events. When streaming, the elements of the container at
// the path are built one at a time apart from the tree and handed to the sink.
class Builder {
 public:
  using ObjectVector = std::vector<std::pair<const std::string, Json>>;

  Builder(bool streaming, std::initializer_list<std::string_view> path,
          std::initializer_list<std::string_view> keep, const JsonItemSink* sink,
          std::optional<Error>* item_error)
      : streaming_(streaming), path_(path), keep_(keep), sink_(sink), item_error_(item_error) {}

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return value(Json(v)); }
  bool string(std::string& v) { return value(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return value(Json(nullptr)); }  // not in JSON text
  bool start_object(std::size_t) { return open(Json::object(), true); }
  bool start_array(std::size_t) { return open(Json::array(), false); }
  bool key(std::string& k) {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = Error(parseErrorText(e.what()));
    return false;
  }

  std::optional<Error>& error() { return error_; }
  Json& root() { return root_; }

 private:
  struct Frame {
    Json* node;  // null for a container that is not built
    bool object;
    bool on_path;
    bool item;  // the root of an element being streamed
    std::string key;
    std::unordered_map<std::string, size_t> index;
  };

  // Whether the innermost open container is the one streamed.
  bool inTarget() const {
    return streaming_ && !frames_.empty() && frames_.back().on_path &&
           frames_.size() == path_.size() + 1;
  }

  void deliver(const std::string& key, const Json& v) {
    if (*item_error_) return;
    try {
      if (auto st = (*sink_)(key, v); !st) *item_error_ = st.error();
    } catch (const std::exception& e) {
      *item_error_ = Error(e.what());
    }
  }

  Json* insert(Frame& f, Json v) {
    auto& members = static_cast<ObjectVector&>(f.node->get_ref<Json::object_t&>());
    if (members.size() >= kIndexedObject && f.index.empty()) {
      for (size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
    }
    if (!f.index.empty()) {
      auto [it, fresh] = f.index.try_emplace(f.key, members.size());
      if (!fresh) return &(members[it->second].second = std::move(v));
    } else {
      for (auto& m : members) {
        if (m.first == f.key) return &(m.second = std::move(v));
      }
    }
    members.emplace_back(std::move(f.key), std::move(v));
    return &members.back().second;
  }

  // Puts v where the next value belongs; where it went, or null when it is not kept.
  Json* place(Json v, bool container) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = frames_.back();
    if (inTarget()) {
      std::string k = f.object ? std::move(f.key) : std::string();
      if (!container) {
        deliver(k, v);
        return nullptr;
      }
      item_key_ = std::move(k);
      item_ = std::move(v);
      return &item_;
    }
    if (f.node == nullptr) return nullptr;
    if (!f.object) {
      auto& list = f.node->get_ref<Json::array_t&>();
      list.push_back(std::move(v));
      return &list.back();
    }
    if (streaming_ && path_.size() > 0 && frames_.size() == 1 && !kept(f.key)) return nullptr;
    return insert(f, std::move(v));
  }

  bool kept(std::string_view key) const {
    if (key == *path_.begin()) return true;
    for (auto k : keep_) {
      if (k == key) return true;
    }
    return false;
  }

  bool value(Json v) {
    place(std::move(v), false);
    return true;
  }

  bool open(Json v, bool object) {
    if (frames_.size() >= kMaxJsonDepth) {
      error_ = ErrJsonTooDeep();
      return false;
    }
    const size_t depth = frames_.size();
    bool on_path = depth == 0;
    if (depth > 0 && depth <= path_.size()) {
      const Frame& parent = frames_.back();
      on_path = parent.on_path && parent.object && parent.key == path_.begin()[depth - 1];
    }
    const bool item = inTarget();
    Json* node = place(std::move(v), true);
    frames_.push_back(Frame{node, object, on_path, item, {}, {}});
    return true;
  }

  bool close() {
    const bool item = frames_.back().item;
    frames_.pop_back();
    if (item) {
      deliver(item_key_, item_);
      item_ = Json();
    }
    return true;
  }

  const bool streaming_;
  const std::initializer_list<std::string_view> path_;
  const std::initializer_list<std::string_view> keep_;
  const JsonItemSink* sink_;
  std::optional<Error>* item_error_;
  std::vector<Frame> frames_;
  Json root_;
  Json item_;
  std::string item_key_;
  std::optional<Error> error_;
};

Result<Json> build(std::string_view text, const JsonBounds& bounds, Builder& b) {
  if (auto st = ScanJson(text, bounds); !st) return Fail(st.error());
  try {
    const bool ok = Json::sax_parse(text, &b);
    if (b.error()) return Fail(*b.error());
    if (!ok) return Fail("invalid JSON");
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return std::move(b.root());
}

}  // namespace

Result<Json> ParseJson(std::string_view text, const JsonBounds& bounds) {
  Builder b(false, {}, {}, nullptr, nullptr);
  return build(text, bounds, b);
}

Result<Json> ParseJsonItems(std::string_view text, const JsonBounds& bounds,
                            std::initializer_list<std::string_view> path,
                            std::initializer_list<std::string_view> keep,
                            const JsonItemSink& on_item, std::optional<Error>& item_error) {
  Builder b(true, path, keep, &on_item, &item_error);
  return build(text, bounds, b);
}

}  // namespace vendaro::platform
