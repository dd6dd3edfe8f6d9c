#pragma once

#include <bit>
#include <cstdint>

namespace tavik_app::caption_layout {

struct Point {
  float x = 0;
  float y = 0;

  friend bool operator==(const Point&, const Point&) = default;
};

// A horizontal stretch [left, right), such as where part of a line is drawn.
struct Span {
  float left = 0;
  float right = 0;

  friend bool operator==(const Span&, const Span&) = default;
};

struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;

  float right() const { return x + width; }
  float bottom() const { return y + height; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Floats ordered totally, as the framework's pixel type orders them: -0 below +0 and NaN
// above every number.
inline bool total_less(float a, float b) {
  auto key = [](float f) {
    const auto bits = std::bit_cast<std::int32_t>(f);
    return bits < 0 ? bits ^ INT32_MAX : bits;
  };
  return key(a) < key(b);
}
inline float total_max(float a, float b) { return total_less(a, b) ? b : a; }
inline float total_min(float a, float b) { return total_less(b, a) ? b : a; }

// The intersection of two rectangles (left and top the larger, right and bottom the smaller);
// its width or height may come out zero or negative.
inline Rect intersect(const Rect& a, const Rect& b) {
  const float left = total_max(a.x, b.x);
  const float top = total_max(a.y, b.y);
  const float right = total_min(a.right(), b.right());
  const float bottom = total_min(a.bottom(), b.bottom());
  return {left, top, right - left, bottom - top};
}

}  // namespace tavik_app::caption_layout
