/*
 * Builds sample captions from a message's preview content and holds the state of the preview
 * window. update stores the content and reports whether it changed; preview_sources turns such
 * content into layout lanes that all repeat the same lines.
 */
#include "desktop/caption_preview.hpp"

#include <string>

namespace tavik_app::desktop {

namespace {

std::vector<caption_transport::DisplayRun> sample_runs(const std::vector<std::string>& lines, bool diarization) {
  std::vector<caption_transport::DisplayRun> runs;
  runs.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    caption_transport::DisplayRun run{lines[i], std::nullopt, std::nullopt};
    if (diarization) run.speaker = "speaker_" + std::to_string(i % 2);
    runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace

std::vector<DisplaySource> preview_sources(const PreviewContent& preview, const UiText& ui_text) {
  std::vector<DisplaySource> out;
  if (preview.notice) return out;
  const auto& labels = preview.source_labels;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::string label;
    // A single lane stays unlabelled; with several, any label other than "mic" reads as system
    // audio.
    if (labels.size() != 1) label = labels[i] == "mic" ? ui_text.microphone : ui_text.system_audio;
    caption_flow::UnitText unit;
    unit.original = sample_runs(preview.original, preview.diarization);
    unit.translation = sample_runs(preview.translation, preview.diarization);
    out.push_back(DisplaySource{std::move(label), {std::move(unit)}, static_cast<std::uint32_t>(i), false});
  }
  return out;
}

bool CaptionPreview::update(const DesktopMessage& message) {
  // The first message always counts as a change, because no preview is stored yet.
  if (preview && *preview == message.preview && ui_text == message.ui_text) return false;
  preview = message.preview;
  ui_text = message.ui_text;
  return true;
}

caption_transport::Appearance CaptionPreview::appearance() const {
  return preview ? preview->appearance : caption_transport::default_appearance();
}

}  // namespace tavik_app::desktop
