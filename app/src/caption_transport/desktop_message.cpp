/*
 * Decodes a desktop message from JSON text into plain structs. Each record has a table of field
 * names, a shape and a read_field overload; wire::read_record walks the record and hands a field's
 * index to the lambda, which picks the member to fill. Nested records are read through their own
 * overloads, and a false result travels up until decode_desktop_message drops the whole message. A
 * table's order, the bits in its shape and the cases of its switch depend on each other and must
 * change together.
 */
#include "caption_transport/desktop_message.hpp"

#include <algorithm>

#include "wire/record_reader.hpp"

namespace tavik_app::caption_transport {

using tavik_core::JsonReader;
using tavik_core::wire::read_field;
using tavik_core::wire::RecordShape;
using tavik_core::wire::UnknownMembers;
namespace wire = tavik_core::wire;

namespace {

constexpr std::string_view kUiTextFields[] = {"microphone", "system_audio", "preview_title",
                                              "pause_and_close_subtitles"};
// After the names come the field count, the treatment of unknown keys, the fewest elements the
// array form may have, and the bits of the keys the object form must have.
constexpr RecordShape kUiTextShape{kUiTextFields, 4, UnknownMembers::skip, 4, wire::first_fields(4)};
constexpr std::string_view kAppearanceFields[] = {"mode", "original_font_size", "translation_font_size",
                                                  "opacity", "line_height"};
constexpr RecordShape kAppearanceShape{kAppearanceFields, 5, UnknownMembers::skip, 5, wire::first_fields(5)};
constexpr std::string_view kColorFields[] = {"background", "foreground"};
constexpr RecordShape kColorShape{kColorFields, 2, UnknownMembers::skip, 2, wire::first_fields(2)};
constexpr std::string_view kPreviewFields[] = {"appearance", "original", "translation",
                                               "diarization", "source_labels", "notice"};
// Bits 0 to 4 are required, so an object may leave out notice (bit 5); the array form still needs
// all 6 elements.
constexpr RecordShape kPreviewShape{kPreviewFields, 6, UnknownMembers::skip, 6, wire::first_fields(5)};
// An object needs only text, while an array needs at least its first two elements.
constexpr std::string_view kRunFields[] = {"text", "speaker", "reason"};
// The array form may leave out only the reason.
constexpr RecordShape kRunShape{kRunFields, 3, UnknownMembers::skip, 2, wire::first_fields(1)};
constexpr std::string_view kStylingFields[] = {"key", "session", "text_revision", "translation_request_id",
                                               "original", "translation"};
// Bit 3 is missing from the required set because translation_request_id is the one optional member
// of CaptionStyling.
constexpr RecordShape kStylingShape{kStylingFields, 6, UnknownMembers::skip, 6, wire::field_bits({0, 1, 2, 4, 5})};
constexpr std::string_view kCaptionFields[] = {"caption", "style"};
// An absent style leaves the optional empty, and the caption is accepted without styling.
constexpr RecordShape kCaptionShape{kCaptionFields, 2, UnknownMembers::skip, 2, wire::first_fields(1)};
constexpr std::string_view kDeltaFields[] = {"base_version", "version", "target", "order", "upserts"};
// Bits 0 and 2, base_version and target, may be absent. The first must stay optional: its absence
// is what marks a full baseline.
constexpr RecordShape kDeltaShape{kDeltaFields, 5, UnknownMembers::skip, 5, wire::field_bits({1, 3, 4})};
// The desktop's most captions in one snapshot.
constexpr std::size_t kMostReservedUpserts = 200;
constexpr std::string_view kMessageFields[] = {
    "ui_text", "generation", "snapshot", "appearance", "visible", "diarization", "interacting",
    "hovered", "selection_colors", "visibility_revision", "source_labels", "preview",
    "preview_active", "preview_requested", "quit"};
// All 15 bits except bit 2: a message may leave out snapshot, which CaptionReceiver::apply then
// takes as no delta and not as an error.
constexpr RecordShape kMessageShape{kMessageFields, 15, UnknownMembers::skip, 15,
                                    wire::first_fields(15) & ~wire::field_bits({2})};

}  // namespace

// Values go straight into out, so a failure partway can leave it partly filled; a caller that gets
// false must discard it.
bool read_field(JsonReader& r, UiText& out) {
  return wire::read_record(r, kUiTextShape, [&](std::uint32_t i) {
    switch (i) {
      case 0: return read_field(r, out.microphone);
      case 1: return read_field(r, out.system_audio);
      case 2: return read_field(r, out.preview_title);
      // The default takes the last index, here 3. A field added to the table without its own case
      // would also land here and overwrite this member.
      default: return read_field(r, out.pause_and_close_subtitles);
    }
  });
}

bool read_field(JsonReader& r, Appearance& out) {
  return wire::read_record(r, kAppearanceShape, [&](std::uint32_t i) {
    switch (i) {
      case 0: return read_field(r, out.mode);
      case 1: return read_field(r, out.original_font_size);
      case 2: return read_field(r, out.translation_font_size);
      case 3: return read_field(r, out.opacity);
      default: return read_field(r, out.line_height);
    }
  });
}

bool read_field(JsonReader& r, SelectionColors& out) {
  return wire::read_record(r, kColorShape, [&](std::uint32_t i) {
    return read_field(r, i == 0 ? out.background : out.foreground);
  });
}

bool read_field(JsonReader& r, PreviewContent& out) {
  return wire::read_record(r, kPreviewShape, [&](std::uint32_t i) {
    switch (i) {
      case 0: return read_field(r, out.appearance);
      case 1: return read_field(r, out.original);
      case 2: return read_field(r, out.translation);
      case 3: return read_field(r, out.diarization);
      case 4: return read_field(r, out.source_labels);
      default: return read_field(r, out.notice);
    }
  });
}

bool read_field(JsonReader& r, DisplayRun& out) {
  return wire::read_record(r, kRunShape, [&](std::uint32_t i) {
    switch (i) {
      case 0: return read_field(r, out.text);
      case 1: return read_field(r, out.speaker);
      default: return read_field(r, out.reason);
    }
  });
}

bool read_field(JsonReader& r, CaptionStyling& out) {
  return wire::read_record(r, kStylingShape, [&](std::uint32_t i) {
    switch (i) {
      case 0: return read_field(r, out.key);
      case 1: return read_field(r, out.session);
      case 2: return read_field(r, out.text_revision);
      case 3: return read_field(r, out.translation_request_id);
      case 4: return read_field(r, out.original);
      default: return read_field(r, out.translation);
    }
  });
}

bool read_field(JsonReader& r, DisplayCaption& out) {
  return wire::read_record(r, kCaptionShape, [&](std::uint32_t i) {
    return i == 0 ? read_field(r, out.caption) : read_field(r, out.style);
  });
}

bool read_field(JsonReader& r, CaptionDelta& out) {
  return wire::read_record(r, kDeltaShape, [&](std::uint32_t i) {
    switch (i) {
      case 0: return read_field(r, out.base_version);
      case 1: return read_field(r, out.version);
      case 2: return read_field(r, out.target);
      case 3: return read_field(r, out.order);
      default:
        // The order comes first and a full baseline gives every ordered caption: room for
        // them at once, bounded so that a long order list costs no more than a full one.
        out.upserts.reserve(std::min(out.order.size(), kMostReservedUpserts));
        // An order of 3 reserves 3 places and one of 5000 reserves 200; the bound limits the
        // reservation, not the list. In an object whose upserts come before its order, the size is
        // still 0 and nothing is reserved, but the list is read all the same.
        return read_field(r, out.upserts);
    }
  });
}

// No case fills display, so it is still null after decoding. The readers of the record types
// called directly here must be declared above this one.
bool read_field(JsonReader& r, DesktopMessage& out) {
  return wire::read_record(r, kMessageShape, [&](std::uint32_t i) {
    switch (i) {
      case 0: return read_field(r, out.ui_text);
      case 1: return read_field(r, out.generation);
      case 2: return read_field(r, out.snapshot);
      case 3: return read_field(r, out.appearance);
      case 4: return read_field(r, out.visible);
      case 5: return read_field(r, out.diarization);
      case 6: return read_field(r, out.interacting);
      case 7: return read_field(r, out.hovered);
      case 8: return read_field(r, out.selection_colors);
      case 9: return read_field(r, out.visibility_revision);
      case 10: return read_field(r, out.source_labels);
      case 11: return read_field(r, out.preview);
      case 12: return read_field(r, out.preview_active);
      case 13: return read_field(r, out.preview_requested);
      default: return read_field(r, out.quit);
    }
  });
}

std::optional<DesktopMessage> decode_desktop_message(std::string_view bytes) {
  // Tested before any parsing, so an oversized message costs nothing more: 4,194,304 bytes pass,
  // one more is refused.
  if (bytes.size() > kMaxMessageBytes) return std::nullopt;
  DesktopMessage message;
  const bool read = wire::read_document(bytes, tavik_core::NestingLimit::read_values,
                                        [&](JsonReader& r) { return read_field(r, message); });
  if (!read) return std::nullopt;
  return message;
}

bool labels_equal(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Stopping at the shorter length keeps the comparison inside both lists. It also means that a
  // list which is the start of the other compares equal, as does an empty list against anything,
  // so this result alone does not show that the lists are the same.
  const std::size_t n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

}  // namespace tavik_app::caption_transport
