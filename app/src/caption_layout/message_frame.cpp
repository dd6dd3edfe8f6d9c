/*
 * Carries a desktop message from raw bytes to a paint plan: apply decodes it and updates presenter
 * and appearance, and prepare lays out the state that apply left behind.
 */
#include "caption_layout/message_frame.hpp"

namespace tavik_app::caption_layout {

bool MessageFrame::apply(std::string_view bytes) {
  auto message = caption_transport::decode_desktop_message(bytes);
  if (!message) return false;
  const auto received = receiver.apply(message->generation, std::move(message->snapshot));
  // A message refused here leaves presenter, layout and appearance as they were.
  if (!received.accepted()) return false;
  // The reset comes before the update so that it cannot discard the snapshot applied next. An
  // accepted message without a snapshot still updates the appearance.
  if (presenter.reset(message->generation)) layout.clear();
  if (received.snapshot) presenter.update(message->generation, *received.snapshot);
  appearance = message->appearance;
  return true;
}

std::vector<DisplaySource> MessageFrame::display_sources() const {
  std::vector<DisplaySource> out;
  for (const auto& [source, display] : presenter.sources()) {
    out.push_back(DisplaySource{"", caption_flow::unit_texts(display), source, false});
  }
  return out;
}

PaintPlan MessageFrame::prepare(Rect bounds, const LayoutWindow& window) {
  return layout.prepare(bounds, display_sources(), appearance.mode, window, appearance.original_font_size,
                        appearance.translation_font_size, appearance.line_height);
}

}  // namespace tavik_app::caption_layout
