/*
 * Gathers the linked library's C functions into one table, built on first use and shared by
 * reference; entries go by position, so their order must match DesktopCalls.
 */
#include "desktop/desktop_calls.hpp"

#include "tavik_desktop.h"

namespace tavik_app::desktop {

const DesktopCalls& linked_desktop() {
  static const DesktopCalls calls{
      tavik_desktop_bootstrap,     tavik_desktop_attach,        tavik_desktop_attach_preview, tavik_desktop_present,
      tavik_desktop_hit_regions,   tavik_desktop_selection,      tavik_desktop_settings,
      tavik_desktop_close_overlay, tavik_desktop_refresh_selection_colors, tavik_desktop_shutdown,
  };
  return calls;
}

}  // namespace tavik_app::desktop
