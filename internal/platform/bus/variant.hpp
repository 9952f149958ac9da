// Values on the wire: a small owning handle over GVariant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.hpp"

typedef struct _GVariant GVariant;

namespace vendaro::platform::bus {

class Variant {
 public:
  // No value (an empty message body).
  Variant() = default;
  // Takes v over: a floating reference is sunk, a full one is adopted.
  explicit Variant(GVariant* v);
  // Shares v, adding a reference.
  static Variant Borrow(GVariant* v);

  static Variant String(std::string_view s);
  static Variant Bool(bool b);
  static Variant Double(double d);
  static Variant Uint32(uint32_t u);
  static Variant Int32(int32_t i);
  static Variant Int64(int64_t i);
  static Variant ObjectPath(std::string_view path);
  // The texts are repaired as String repairs them.
  static Variant StringList(const std::vector<std::string>& list);
  // A dictionary a{sv}: keys repaired as String repairs them, each value boxed in a variant.
  static Variant VarDict(const std::vector<std::pair<std::string, Variant>>& entries);
  static Variant Tuple(const std::vector<Variant>& items);
  // The tuple (s) of one text, the reply form of a JSON result. A text that is valid UTF-8
  // without NUL becomes the serialised value itself, without a copy; any other is repaired as
  // String repairs it.
  static Variant TextTuple(std::string text);
  // A value written in GVariant's text form, such as "('a', true)".
  static Result<Variant> Parse(std::string_view type, std::string_view text);

  Variant(const Variant& other);
  Variant& operator=(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  explicit operator bool() const { return v_ != nullptr; }
  GVariant* get() const { return v_; }

  // Type string, such as "(ss)"; empty without a value.
  std::string Type() const;
  // Children of a container (tuple, array, dictionary entry, variant); 0 for a basic value.
  size_t Size() const;
  Variant At(size_t i) const;
  // The value inside a variant ("v"); the value itself otherwise.
  Variant Unboxed() const;

  // The basic value, or nothing when the type differs.
  std::optional<std::string> AsString() const;  // s, o, g
  std::optional<bool> AsBool() const;
  std::optional<double> AsDouble() const;
  std::optional<uint32_t> AsUint32() const;
  std::optional<int32_t> AsInt32() const;

  // GVariant's text form.
  std::string Print() const;

 private:
  GVariant* v_ = nullptr;
};

}  // namespace vendaro::platform::bus
