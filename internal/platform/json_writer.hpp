// JSON text written straight into a string, in exactly the form DumpJson gives the same value:
// compact, members in the order written, strings escaped alike (control characters, quote and
// backslash; other bytes as they are; invalid UTF-8 as U+FFFD, one per maximal invalid
// subsequence), numbers alike.
//
// A record type R takes part by declaring, in its own namespace,
//   void WriteJson(JsonWriter& w, const R& r);   // the whole object, braces included
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/boxed.hpp"
#include "internal/platform/time.hpp"

namespace vendaro::platform {

// At least capacity bytes of room in s. A large buffer's pages are made present in one go
// before anything is written or copied into them, which costs far less than faulting each in
// as it is first written.
void ReserveText(std::string& s, size_t capacity);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(&out) {}
  // Writes nothing and counts the bytes it would write (Counted).
  JsonWriter() = default;

  void Null() { put("null", 4); }
  void Bool(bool v) { v ? put("true", 4) : put("false", 5); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Not finite: null.
  void Double(double v);
  void String(std::string_view s);
  // `"key":` for a key that needs no escaping (the member lists check theirs when compiled).
  void Key(std::string_view key) {
    room(key.size() + 3);
    put('"');
    put(key.data(), key.size());
    put("\":", 2);
  }
  void Punct(char c) { put(c); }

  // The bytes a counting writer was given.
  size_t Counted() const { return counted_; }

 private:
  // The text grows by doubling, through ReserveText.
  void room(size_t n) {
    if (out_ != nullptr && out_->capacity() - out_->size() < n) grow(n);
  }
  void grow(size_t n);
  void put(const char* p, size_t n) {
    if (out_ == nullptr) {
      counted_ += n;
      return;
    }
    room(n);
    out_->append(p, n);
  }
  void put(char c) {
    if (out_ == nullptr) {
      ++counted_;
      return;
    }
    room(1);
    out_->push_back(c);
  }

  std::string* out_ = nullptr;
  size_t counted_ = 0;
};

inline void WriteValue(JsonWriter& w, const std::string& v) { w.String(v); }
inline void WriteValue(JsonWriter& w, bool v) { w.Bool(v); }
inline void WriteValue(JsonWriter& w, int64_t v) { w.Int(v); }
inline void WriteValue(JsonWriter& w, int v) { w.Int(v); }
inline void WriteValue(JsonWriter& w, uint32_t v) { w.Uint(v); }
inline void WriteValue(JsonWriter& w, double v) { w.Double(v); }
inline void WriteValue(JsonWriter& w, const Time& t) { w.String(t.RFC3339()); }

template <class R>
requires requires(JsonWriter& w, const R& r) { WriteJson(w, r); }
void WriteValue(JsonWriter& w, const R& r) { WriteJson(w, r); }

template <class T>
void WriteValue(JsonWriter& w, const std::vector<T>& list) {
  w.Punct('[');
  bool first = true;
  for (const auto& v : list) {
    if (!first) w.Punct(',');
    first = false;
    WriteValue(w, v);
  }
  w.Punct(']');
}

// A list that was never filled is null.
template <class T>
void WriteValue(JsonWriter& w, const std::optional<std::vector<T>>& list) {
  list ? WriteValue(w, *list) : w.Null();
}

// Integer keys as decimal text; keys in ascending order.
template <class V>
void WriteValue(JsonWriter& w, const std::map<int64_t, V>& m) {
  w.Punct('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) w.Punct(',');
    first = false;
    w.Key(std::to_string(k));
    WriteValue(w, v);
  }
  w.Punct('}');
}

template <class V>
void WriteValue(JsonWriter& w, const std::map<std::string, V>& m) {
  w.Punct('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) w.Punct(',');
    first = false;
    w.String(k);
    w.Punct(':');
    WriteValue(w, v);
  }
  w.Punct('}');
}

template <class T>
void WriteValue(JsonWriter& w, const std::optional<T>& v) {
  v ? WriteValue(w, *v) : w.Null();
}

template <class T>
void WriteValue(JsonWriter& w, const Boxed<T>& v) {
  v ? WriteValue(w, *v) : w.Null();
}

}  // namespace vendaro::platform
