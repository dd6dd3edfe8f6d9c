#pragma once

#include <optional>
#include <string_view>

#include "caption_layout/caption_layout.hpp"
#include "caption_transport/caption_receiver.hpp"
#include "presenter/caption_presenter.hpp"

namespace tavik_app::caption_layout {

// Everything between a message's bytes and a paint plan, for tools and benchmarks: decode,
// receive the delta, present, and lay out the live view with the message's appearance.
struct MessageFrame {
  caption_transport::CaptionReceiver receiver;
  presenter::CaptionPresenter presenter;
  CaptionLayout layout;
  caption_transport::Appearance appearance;

  // False when the message is refused (decoding or the delta).
  bool apply(std::string_view bytes);
  // One display source per presented source, unlabelled.
  std::vector<DisplaySource> display_sources() const;
  PaintPlan prepare(Rect bounds, const LayoutWindow& window);
};

}  // namespace tavik_app::caption_layout
