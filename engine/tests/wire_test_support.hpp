/*
 * Shared helpers for the wire tests: a streaming check that object keys are in ascending order,
 * and a generator of deeply nested arrays for probing depth limits.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik_core::testing {

// True when `json` is one JSON document whose object keys ascend in byte order at every depth.
inline bool keys_ascend(std::string_view json) {
  struct Checker : nlohmann::json_sax<nlohmann::json> {
    std::vector<std::string> last;  // last key per open object ("" before the first)
    bool ordered = true;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // Each object gets its own entry, so keys are compared only with earlier keys of the same
    // object and the outer object's last key is back in place after the pop.
    bool start_object(std::size_t) override {
      last.emplace_back();
      return true;
    }
    bool key(string_t& k) override {
      // Equal keys fail as well, so a duplicate counts as out of order. std::string compares bytes
      // as unsigned values, which gives byte order for non-ASCII keys too.
      if (!last.back().empty() && !(last.back() < k)) ordered = false;
      last.back() = k;
      return true;
    }
    bool end_object() override {
      last.pop_back();
      return true;
    }
    bool start_array(std::size_t) override {
      last.emplace_back();
      return true;
    }
    bool end_array() override {
      last.pop_back();
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      // Returning false ends the parse, and sax_parse then reports failure, so malformed text
      // gives false instead of an exception.
      return false;
    }
  } checker;
  const bool parsed = nlohmann::json::sax_parse(json, &checker);
  return parsed && checker.ordered;
}

// `levels` nested empty arrays.
inline std::string nested_arrays(int levels) {
  // Three levels give "[[[]]]". The count must not be negative, since the cast would turn it into
  // an enormous length.
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

}  // namespace tavik_core::testing
