#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "caption_layout/caption_layout.hpp"
#include "caption_transport/desktop_message.hpp"

namespace tavik_app::desktop {

using caption_layout::CaptionLayout;
using caption_layout::DisplaySource;
using caption_transport::DesktopMessage;
using caption_transport::PreviewContent;
using caption_transport::UiText;

// The layout input of the desktop's sample captions: one lane per source label, each with
// the same sample lines; nothing when the preview carries a notice.
std::vector<DisplaySource> preview_sources(const PreviewContent& preview, const UiText& ui_text);

// The preview window's state.
struct CaptionPreview {
  UiText ui_text;
  std::optional<PreviewContent> preview;
  std::shared_ptr<CaptionLayout> layout = std::make_shared<CaptionLayout>();

  // Takes the message's preview content and texts; true (redraw) when they differ.
  bool update(const DesktopMessage& message);
  // The appearance in force: the preview's, else the default one.
  caption_transport::Appearance appearance() const;
};

// The preview window's slate background, 0xRRGGBBAA.
inline constexpr std::uint32_t kPreviewBackground = 0x647480FF;
inline constexpr float kPreviewPadding = 16;

}  // namespace tavik_app::desktop
