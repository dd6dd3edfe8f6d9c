#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caption/segment.hpp"

namespace tavik_app::presenter {
struct DisplaySnapshot;
}

namespace tavik_app::caption_transport {

using tavik_core::Key;
using tavik_core::Segment;

// Interface texts the application draws.
struct UiText {
  std::string microphone;
  std::string system_audio;
  std::string preview_title;
  std::string pause_and_close_subtitles;

  friend bool operator==(const UiText&, const UiText&) = default;
};

// How captions are drawn. Equality compares the numbers as floats (0.0 equals -0.0), then
// the mode byte for byte.
struct Appearance {
  std::string mode = "bilingual";
  float original_font_size = 30.0f;
  float translation_font_size = 28.0f;
  float opacity = 0.65f;
  float line_height = 1.3f;

  friend bool operator==(const Appearance&, const Appearance&) = default;
};

// The appearance shown before any message has supplied one.
inline Appearance default_appearance() { return Appearance{}; }

// Colours of selected caption text, 0xRRGGBBAA.
struct SelectionColors {
  std::uint32_t background = 0;
  std::uint32_t foreground = 0;

  friend bool operator==(const SelectionColors&, const SelectionColors&) = default;
};

struct PreviewContent {
  Appearance appearance;
  std::vector<std::string> original;
  std::vector<std::string> translation;
  bool diarization = false;
  std::vector<std::string> source_labels;
  std::optional<std::string> notice;

  friend bool operator==(const PreviewContent&, const PreviewContent&) = default;
};

// A piece of caption text attributed to a speaker; speaker and reason are free text.
struct DisplayRun {
  std::string text;
  std::optional<std::string> speaker;
  std::optional<std::string> reason;

  friend bool operator==(const DisplayRun&, const DisplayRun&) = default;
};

// Speaker-attributed runs of one caption's text; applies only to the caption with the same
// key, session and text revision.
struct CaptionStyling {
  Key key;
  std::uint64_t session = 0;
  std::uint64_t text_revision = 0;
  std::optional<std::uint64_t> translation_request_id;
  std::vector<DisplayRun> original;
  std::vector<DisplayRun> translation;

  friend bool operator==(const CaptionStyling&, const CaptionStyling&) = default;
};

struct DisplayCaption {
  Segment caption;
  std::optional<CaptionStyling> style;
};

// The change of the shown captions against the last accepted state; no base_version means
// a full baseline.
struct CaptionDelta {
  std::optional<std::uint64_t> base_version;
  std::uint64_t version = 0;
  std::optional<std::string> target;
  std::vector<Key> order;
  std::vector<DisplayCaption> upserts;
};

// One message of the desktop library. `display` is not read from JSON: the message callback
// sets it to what the caption receiver returned.
struct DesktopMessage {
  UiText ui_text;
  std::uint64_t generation = 0;
  std::optional<CaptionDelta> snapshot;
  Appearance appearance;
  bool visible = false;
  bool diarization = false;
  bool interacting = false;
  bool hovered = false;
  SelectionColors selection_colors;
  std::uint64_t visibility_revision = 0;
  std::vector<std::string> source_labels;
  PreviewContent preview;
  bool preview_active = false;
  bool preview_requested = false;
  bool quit = false;
  std::shared_ptr<const presenter::DisplaySnapshot> display;
};

// The largest message the callback decodes.
inline constexpr std::size_t kMaxMessageBytes = 4'194'304;

// Decodes one message document under the strict reading rules (object or array forms,
// undefined keys skipped, repeats and missing required keys refused, at most 127 open
// arrays and objects among the values read). All or nothing: nullopt on any refusal, and
// nothing refers to `bytes` afterwards.
std::optional<DesktopMessage> decode_desktop_message(std::string_view bytes);

// Element-by-element byte equality over the common count; the caller compares counts.
bool labels_equal(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace tavik_app::caption_transport
