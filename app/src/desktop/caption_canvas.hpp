#pragma once

#include "desktop/captions_view.hpp"

namespace tavik_app::desktop {

// Lays the frame out for `bounds`: the history layout while the overlay is active and the user
// selects in or scrolls back through the history, else the live layout.
PaintPlan prepaint_captions(const CaptionFrame& frame, Rect bounds, const caption_layout::LayoutWindow& window);

// Stores the frame's hit map, marks the selection, reports the regions and the drawn revision
// to the desktop, and paints.
void paint_captions(const CaptionFrame& frame, PaintPlan plan, caption_layout::Painter& painter,
                    const DesktopCalls& desktop);

// The frame's background layer and close control, drawn only while the overlay is active.
Rect background_layer(Rect bounds);
Rect close_control(Rect bounds);
// The black layer behind the captions while active, drawn before the canvas.
void paint_background(const CaptionFrame& frame, Rect bounds, caption_layout::Painter& painter);
// The close control's cross, white or, under the pointer, #FFB6B6; drawn after the canvas.
void paint_close_glyph(Rect control, bool hovered, caption_layout::Painter& painter);

}  // namespace tavik_app::desktop
