#pragma once

#include <cstdint>

#include "tavik_desktop.h"

namespace tavik_app::desktop {

// The desktop library's exports the application calls once it runs; views take them through
// this table so that their logic can be exercised without the library.
struct DesktopCalls {
  void (*bootstrap)(tavik_desktop_message_callback message, tavik_desktop_selection_callback selection);
  void (*attach)(void* native_view);
  void (*attach_preview)(void* native_view);
  void (*present)(std::uint64_t revision);
  void (*hit_regions)(const float* hit, std::intptr_t hit_count, const float* text, std::intptr_t text_count,
                      std::uint64_t revision);
  void (*selection)(std::uint32_t kind, std::uint64_t session, std::uint64_t revision);
  void (*settings)();
  void (*close_overlay)();
  void (*refresh_selection_colors)();
  void (*shutdown)();
};

// The exports of the libTavikDesktop the program is linked with.
const DesktopCalls& linked_desktop();

}  // namespace tavik_app::desktop
