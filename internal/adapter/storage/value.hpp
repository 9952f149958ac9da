// Values bound to statement parameters and read from result columns.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vendaro::storage {

// Bytes stored as a BLOB rather than as TEXT.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One SQL value: NULL, an integer, a real, a text or a blob.
class Value {
 public:
  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  template <std::integral T>
  Value(T v) : v_(static_cast<int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Blob v) : v_(std::move(v)) {}
  // A nullable text column: nothing binds NULL.
  Value(const std::optional<std::string>& v) {
    if (v) v_ = *v;
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  // The value as an integer (0 for NULL; texts are read as numbers).
  int64_t Int() const;
  double Real() const;
  // The value as text ("" for NULL; blobs as their bytes, numbers in decimal).
  std::string Text() const;
  // Nothing for NULL, else Text().
  std::optional<std::string> NullableText() const;

  const std::variant<std::monostate, int64_t, double, std::string, Blob>& Raw() const { return v_; }
  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, int64_t, double, std::string, Blob> v_;
};

using Args = std::vector<Value>;
using Row = std::vector<Value>;
using Rows = std::vector<Row>;

// What a changing statement did.
struct ExecResult {
  int64_t RowsAffected = 0;
  int64_t LastInsertID = 0;
};

}  // namespace vendaro::storage
