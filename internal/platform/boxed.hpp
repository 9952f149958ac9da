// An optional value kept out of line: one pointer wide whether it holds a value or not, for a
// large member that most copies of a record leave empty. Reads like std::optional; copies
// copy the value, moves move the pointer.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace vendaro::platform {

template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullopt_t) {}
  Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(std::optional<T> value) {
    if (value) p_ = std::make_unique<T>(std::move(*value));
  }
  Boxed(const Boxed& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  template <class... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }
  void reset() { p_.reset(); }

  // Equal when both are empty or both hold equal values.
  bool operator==(const Boxed& other) const {
    return p_ == nullptr || other.p_ == nullptr ? p_ == other.p_ : *p_ == *other.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace vendaro::platform
