#pragma once

// The remembered overlay frame: position as fractions of the display's visible frame (y-up), size
// in points. Stored under "subtitle.position.v1".

#include <optional>
#include <string>
#include <string_view>

namespace TavikDesktop {

inline constexpr std::string_view savedPositionKey = "subtitle.position.v1";

struct SavedPosition {
    std::string display;
    double left = 0;
    double bottom = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const SavedPosition&, const SavedPosition&) = default;
};

// Throws TavikServices::JsonError for a value that is not finite.
std::string encodeSavedPosition(const SavedPosition& position);
// None for anything that is not a complete record.
std::optional<SavedPosition> decodeSavedPosition(std::string_view bytes);

} // namespace TavikDesktop
