/*
 * Wraps GVariant in a handle that owns one reference, shared by copies and dropped by the
 * destructor; a null handle is no value. Factories build values with text repaired to UTF-8, and
 * accessors read children and basic values, answering empty or nothing when the value is absent or
 * of another type.
 */
#include "internal/platform/bus/variant.hpp"

#include <gio/gio.h>

#include "internal/platform/strings.hpp"

namespace vendaro::platform::bus {

// g_variant_take_ref sinks a floating reference and keeps a full one as it is, so the fresh
// g_variant_new_* results passed here are owned without an extra reference.
Variant::Variant(GVariant* v) : v_(v != nullptr ? g_variant_take_ref(v) : nullptr) {}

Variant Variant::Borrow(GVariant* v) {
  Variant out;
  // On a full value ref_sink adds a reference, so the caller keeps its own; on a floating one it
  // takes that over instead.
  out.v_ = v != nullptr ? g_variant_ref_sink(v) : nullptr;
  return out;
}

Variant Variant::String(std::string_view s) {
  // D-Bus strings are UTF-8 without NUL: anything else is replaced rather than refused, so a
  // tool's stray byte never turns a reply or a signal into a null value.
  if (ValidUTF8(s)) {
    return Variant(g_variant_new_take_string(g_strndup(s.data(), s.size())));
  }
  // g_utf8_make_valid replaces invalid sequences with U+FFFD; for example the bytes a, 0xFF, b
  // become a, U+FFFD, b.
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string text(valid);  // stops at an embedded NUL
  g_free(valid);
  if (!g_utf8_validate(text.c_str(), -1, nullptr)) text.clear();
  return Variant(g_variant_new_take_string(g_strdup(text.c_str())));
}
Variant Variant::Bool(bool b) { return Variant(g_variant_new_boolean(b)); }
Variant Variant::Double(double d) { return Variant(g_variant_new_double(d)); }
Variant Variant::Uint32(uint32_t u) { return Variant(g_variant_new_uint32(u)); }
Variant Variant::Int32(int32_t i) { return Variant(g_variant_new_int32(i)); }
Variant Variant::Int64(int64_t i) { return Variant(g_variant_new_int64(i)); }
Variant Variant::ObjectPath(std::string_view path) {
  return Variant(g_variant_new_object_path(std::string(path).c_str()));
}

Variant Variant::StringList(const std::vector<std::string>& list) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  // Each element is sunk into a temporary Variant; the builder takes its own reference before that
  // temporary drops it.
  for (const auto& s : list) g_variant_builder_add_value(&b, String(s).get());
  return Variant(g_variant_builder_end(&b));
}

Variant Variant::VarDict(const std::vector<std::pair<std::string, Variant>>& entries) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [key, value] : entries) {
    g_variant_builder_add_value(
        &b, g_variant_new_dict_entry(String(key).get(), g_variant_new_variant(value.get())));
  }
  return Variant(g_variant_builder_end(&b));
}

Variant Variant::Tuple(const std::vector<Variant>& items) {
  std::vector<GVariant*> children;
  children.reserve(items.size());
  // The children are passed as borrowed pointers: g_variant_new_tuple references each itself, and
  // an empty list gives the unit tuple "()".
  for (const auto& item : items) children.push_back(item.v_);
  return Variant(g_variant_new_tuple(children.data(), children.size()));
}

Variant Variant::TextTuple(std::string text) {
  // ValidUTF8 refuses a NUL among the bytes, too.
  if (!ValidUTF8(text)) {
    return Tuple({String(text)});
  }
  // The serialised form of (s) is the string's bytes and its terminating NUL: the last member
  // of a tuple carries no framing offset.
  text.push_back('\0');
  auto* owned = new std::string(std::move(text));
  // The string moves to the heap so that its buffer outlives this call; GBytes deletes it when its
  // last reference goes, after the GVariant that reads it.
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  // The final TRUE marks the bytes as already in normal form, resting on the ValidUTF8 check and
  // the added NUL above; the variant refers to the bytes rather than copying them.
  GVariant* v = g_variant_new_from_bytes(G_VARIANT_TYPE("(s)"), bytes, TRUE);
  g_bytes_unref(bytes);
  return Variant(v);
}

Result<Variant> Variant::Parse(std::string_view type, std::string_view text) {
  std::string type_text(type);
  std::string body(text);
  GError* err = nullptr;
  // G_VARIANT_TYPE casts a type string the same way, and the string must be valid, hence the check
  // below; an empty type lets the parser infer the type from the text.
  const GVariantType* vt =
      type_text.empty() ? nullptr : reinterpret_cast<const GVariantType*>(type_text.c_str());
  if (vt != nullptr && !g_variant_type_string_is_valid(type_text.c_str())) {
    return Fail(Errorf("invalid type {}", GoQuote(type_text)));
  }
  // Both texts were copied into std::string above because, without an end pointer, g_variant_parse
  // reads up to a NUL.
  GVariant* v = g_variant_parse(vt, body.c_str(), nullptr, nullptr, &err);
  if (v == nullptr) {
    Error e(err->message);
    g_error_free(err);
    return Fail(e);
  }
  return Variant(v);
}

Variant::Variant(const Variant& other)
    : v_(other.v_ != nullptr ? g_variant_ref(other.v_) : nullptr) {}

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    GVariant* old = v_;
    v_ = other.v_ != nullptr ? g_variant_ref(other.v_) : nullptr;
    if (old != nullptr) g_variant_unref(old);
  }
  return *this;
}

Variant::Variant(Variant&& other) noexcept : v_(other.v_) { other.v_ = nullptr; }

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    if (v_ != nullptr) g_variant_unref(v_);
    v_ = other.v_;
    other.v_ = nullptr;
  }
  return *this;
}

Variant::~Variant() {
  if (v_ != nullptr) g_variant_unref(v_);
}

std::string Variant::Type() const { return v_ != nullptr ? g_variant_get_type_string(v_) : ""; }

size_t Variant::Size() const {
  return v_ != nullptr && g_variant_is_container(v_) ? g_variant_n_children(v_) : 0;
}

Variant Variant::At(size_t i) const {
  // Past the end, or on a basic value whose Size is 0, the answer is an empty Variant rather than
  // a GLib error.
  if (i >= Size()) return Variant();
  return Variant(g_variant_get_child_value(v_, i));
}

Variant Variant::Unboxed() const {
  if (v_ != nullptr && g_variant_is_of_type(v_, G_VARIANT_TYPE_VARIANT)) {
    return Variant(g_variant_get_variant(v_));
  }
  return *this;
}

std::optional<std::string> Variant::AsString() const {
  if (v_ == nullptr) return std::nullopt;
  if (g_variant_is_of_type(v_, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(v_, G_VARIANT_TYPE_OBJECT_PATH) ||
      g_variant_is_of_type(v_, G_VARIANT_TYPE_SIGNATURE)) {
    gsize n = 0;
    const char* s = g_variant_get_string(v_, &n);
    return std::string(s, n);
  }
  return std::nullopt;
}

std::optional<bool> Variant::AsBool() const {
  if (v_ == nullptr || !g_variant_is_of_type(v_, G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(v_) != FALSE;
}

std::optional<double> Variant::AsDouble() const {
  if (v_ == nullptr || !g_variant_is_of_type(v_, G_VARIANT_TYPE_DOUBLE)) return std::nullopt;
  return g_variant_get_double(v_);
}

std::optional<uint32_t> Variant::AsUint32() const {
  if (v_ == nullptr || !g_variant_is_of_type(v_, G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(v_);
}

std::optional<int32_t> Variant::AsInt32() const {
  if (v_ == nullptr || !g_variant_is_of_type(v_, G_VARIANT_TYPE_INT32)) return std::nullopt;
  return g_variant_get_int32(v_);
}

std::string Variant::Print() const {
  if (v_ == nullptr) return "";
  // FALSE leaves type annotations out, so a uint32 of 7 prints as "7" rather than "uint32 7".
  gchar* s = g_variant_print(v_, FALSE);
  std::string out(s);
  g_free(s);
  return out;
}

}  // namespace vendaro::platform::bus
