#pragma once

#include <optional>
#include <string_view>

namespace TavikDesktop {

// The desktop's session state; its text form is the raw value ("idle", "preparing", ...).
enum class DesktopState { idle, preparing, running, pausing, paused, quitting };

std::string_view rawValue(DesktopState state) noexcept;
std::optional<DesktopState> desktopState(std::string_view raw) noexcept;

} // namespace TavikDesktop
