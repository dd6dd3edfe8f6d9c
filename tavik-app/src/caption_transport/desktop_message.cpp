/*
 * Decodes the JSON message that carries the caption window's state into a DesktopMessage, and
 * compares label lists. Each read_field overload works the same way: a RecordShape names the
 * fields, gather_fields turns the record into slots numbered by that list, and the wire readers
 * move each slot into its member. decode_desktop_message limits the size, parses, and hands the
 * root to the DesktopMessage overload; one field that fails makes the whole message fail.
 */
#include "caption_transport/desktop_message.hpp"

#include <algorithm>

#include "wire/json_document.hpp"
#include "wire/record_reader.hpp"

namespace tavik_app::caption_transport {

using tavik_core::JsonValue;
using tavik_core::wire::RecordShape;
using tavik_core::wire::UnknownMembers;
namespace wire = tavik_core::wire;

namespace {

// The order of names matters twice: it numbers the slots that read_field uses, and it is the order
// of the elements when a record arrives as an array. The same holds for each list below.
constexpr std::string_view kUiTextFields[] = {"microphone", "system_audio", "preview_title",
                                              "pause_and_close_subtitles"};
// The first number is the count of names and the last the fewest elements the array form may have;
// unknown members are skipped.
constexpr RecordShape kUiTextShape{kUiTextFields, 4, UnknownMembers::skip, 4};
constexpr std::string_view kAppearanceFields[] = {"mode", "original_font_size", "translation_font_size",
                                                  "opacity", "line_height"};
constexpr RecordShape kAppearanceShape{kAppearanceFields, 5, UnknownMembers::skip, 5};
constexpr std::string_view kColorFields[] = {"background", "foreground"};
constexpr RecordShape kColorShape{kColorFields, 2, UnknownMembers::skip, 2};
constexpr std::string_view kPreviewFields[] = {"appearance", "original", "translation",
                                               "diarization", "source_labels", "notice"};
constexpr RecordShape kPreviewShape{kPreviewFields, 6, UnknownMembers::skip, 6};
constexpr std::string_view kRunFields[] = {"text", "speaker", "reason"};
constexpr RecordShape kRunShape{kRunFields, 3, UnknownMembers::skip, 2};
constexpr std::string_view kStylingFields[] = {"key", "session", "text_revision", "translation_request_id",
                                               "original", "translation"};
// translation_request_id is read as optional, yet the array form needs all six elements, so there
// it must still hold its place ahead of original and translation.
constexpr RecordShape kStylingShape{kStylingFields, 6, UnknownMembers::skip, 6};
constexpr std::string_view kCaptionFields[] = {"caption", "style"};
constexpr RecordShape kCaptionShape{kCaptionFields, 2, UnknownMembers::skip, 2};
constexpr std::string_view kDeltaFields[] = {"base_version", "version", "target", "order", "upserts"};
constexpr RecordShape kDeltaShape{kDeltaFields, 5, UnknownMembers::skip, 5};
constexpr std::string_view kMessageFields[] = {
    "ui_text", "generation", "snapshot", "appearance", "visible", "diarization", "interacting",
    "hovered", "selection_colors", "visibility_revision", "source_labels", "preview",
    "preview_active", "preview_requested", "quit"};
// A name added in the middle shifts every later slot, so the indices in read_field, the size of
// its slot array and both counts here must change together.
constexpr RecordShape kMessageShape{kMessageFields, 15, UnknownMembers::skip, 15};

}  // namespace

// The slot array needs one entry per name in the shape. The && chain stops at the first field that
// fails, and the fields before it are already written by then, so out is only meaningful when the
// result is true. The overloads below follow the same rule.
bool read_field(JsonValue v, UiText& out) {
  std::uint32_t s[4];
  return wire::gather_fields(v, kUiTextShape, s) && wire::read_required(v, s[0], out.microphone) &&
         wire::read_required(v, s[1], out.system_audio) && wire::read_required(v, s[2], out.preview_title) &&
         wire::read_required(v, s[3], out.pause_and_close_subtitles);
}

bool read_field(JsonValue v, Appearance& out) {
  std::uint32_t s[5];
  return wire::gather_fields(v, kAppearanceShape, s) && wire::read_required(v, s[0], out.mode) &&
         wire::read_required(v, s[1], out.original_font_size) &&
         wire::read_required(v, s[2], out.translation_font_size) && wire::read_required(v, s[3], out.opacity) &&
         wire::read_required(v, s[4], out.line_height);
}

bool read_field(JsonValue v, SelectionColors& out) {
  std::uint32_t s[2];
  return wire::gather_fields(v, kColorShape, s) && wire::read_required(v, s[0], out.background) &&
         wire::read_required(v, s[1], out.foreground);
}

// Only notice may be without a value; a preview lacking one of the other five is rejected.
bool read_field(JsonValue v, PreviewContent& out) {
  std::uint32_t s[6];
  return wire::gather_fields(v, kPreviewShape, s) && wire::read_required(v, s[0], out.appearance) &&
         wire::read_required(v, s[1], out.original) && wire::read_required(v, s[2], out.translation) &&
         wire::read_required(v, s[3], out.diarization) && wire::read_required(v, s[4], out.source_labels) &&
         wire::read_optional(v, s[5], out.notice);
}

bool read_field(JsonValue v, DisplayRun& out) {
  std::uint32_t s[3];
  // The array form may leave out only the reason (min_array 2).
  return wire::gather_fields(v, kRunShape, s) && wire::read_required(v, s[0], out.text) &&
         wire::read_optional(v, s[1], out.speaker) && wire::read_optional(v, s[2], out.reason);
}

bool read_field(JsonValue v, CaptionStyling& out) {
  std::uint32_t s[6];
  return wire::gather_fields(v, kStylingShape, s) && wire::read_required(v, s[0], out.key) &&
         wire::read_required(v, s[1], out.session) && wire::read_required(v, s[2], out.text_revision) &&
         wire::read_optional(v, s[3], out.translation_request_id) &&
         wire::read_required(v, s[4], out.original) && wire::read_required(v, s[5], out.translation);
}

bool read_field(JsonValue v, DisplayCaption& out) {
  std::uint32_t s[2];
  return wire::gather_fields(v, kCaptionShape, s) && wire::read_required(v, s[0], out.caption) &&
         wire::read_optional(v, s[1], out.style);
}

// base_version and target are optional, while version, order and upserts must be there, even when
// a delta has nothing to upsert.
bool read_field(JsonValue v, CaptionDelta& out) {
  std::uint32_t s[5];
  return wire::gather_fields(v, kDeltaShape, s) && wire::read_optional(v, s[0], out.base_version) &&
         wire::read_required(v, s[1], out.version) && wire::read_optional(v, s[2], out.target) &&
         wire::read_required(v, s[3], out.order) && wire::read_required(v, s[4], out.upserts);
}

// snapshot is the one optional field; the other fourteen must be present in each message, so a
// sender cannot leave out values that did not change.
bool read_field(JsonValue v, DesktopMessage& out) {
  std::uint32_t s[15];
  return wire::gather_fields(v, kMessageShape, s) && wire::read_required(v, s[0], out.ui_text) &&
         wire::read_required(v, s[1], out.generation) && wire::read_optional(v, s[2], out.snapshot) &&
         wire::read_required(v, s[3], out.appearance) && wire::read_required(v, s[4], out.visible) &&
         wire::read_required(v, s[5], out.diarization) && wire::read_required(v, s[6], out.interacting) &&
         wire::read_required(v, s[7], out.hovered) && wire::read_required(v, s[8], out.selection_colors) &&
         wire::read_required(v, s[9], out.visibility_revision) &&
         wire::read_required(v, s[10], out.source_labels) && wire::read_required(v, s[11], out.preview) &&
         wire::read_required(v, s[12], out.preview_active) &&
         wire::read_required(v, s[13], out.preview_requested) && wire::read_required(v, s[14], out.quit);
}

std::optional<DesktopMessage> decode_desktop_message(std::string_view bytes) {
  // Checked before parsing, so an oversized message costs no parse; exactly kMaxMessageBytes is
  // still accepted.
  if (bytes.size() > kMaxMessageBytes) return std::nullopt;
  // The document is borrowed, not local: parse fills it and read_field reads from it, so nothing
  // may parse into it between those two calls.
  tavik_core::JsonDocument& doc = tavik_core::thread_json_document();
  if (!doc.parse(bytes, tavik_core::NestingLimit::read_values)) return std::nullopt;
  // Filled locally, so a message that fails halfway is dropped and the caller gets nullopt instead
  // of a partly written value.
  DesktopMessage message;
  if (!read_field(doc.root(), message)) return std::nullopt;
  return message;
}

// Compares only the positions both lists have: {"a"} and {"a", "b"} count as equal, and an empty
// list equals any other. Taking the shorter length also keeps std::equal from reading past the end
// of b.
bool labels_equal(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

}  // namespace tavik_app::caption_transport
