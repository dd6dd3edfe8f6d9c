#pragma once

#include <cassert>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavik_core {

// An engine failure: a fixed snake_case code and a fixed English sentence.
// Both refer to static texts; nothing is ever formatted into them.
struct EngineError {
  std::string_view code;
  std::string_view message;

  friend constexpr bool operator==(const EngineError&, const EngineError&) = default;
};

// A result that the JSON writer cannot represent.
inline constexpr EngineError kSerializationError{"serialization", "Cannot serialize engine result"};

// Either a value or an EngineError.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(EngineError error) : state_(std::in_place_index<1>, error) {}
  template <class... Args>
  explicit Result(std::in_place_t, Args&&... args)
      : state_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    assert(ok());
    return *std::get_if<0>(&state_);
  }
  const T& value() const& {
    assert(ok());
    return *std::get_if<0>(&state_);
  }
  T&& value() && {
    assert(ok());
    return std::move(*std::get_if<0>(&state_));
  }
  const EngineError& error() const {
    assert(!ok());
    return *std::get_if<1>(&state_);
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, EngineError> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(EngineError error) : error_(error), failed_(true) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  const EngineError& error() const {
    assert(failed_);
    return error_;
  }

 private:
  EngineError error_{};
  bool failed_ = false;
};

// A successful Result<void>.
inline Result<void> ok_result() { return {}; }

}  // namespace tavik_core
