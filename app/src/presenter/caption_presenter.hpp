#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "caption_transport/desktop_message.hpp"
#include "presenter/display_snapshot.hpp"

namespace tavik_app::presenter {

using caption_transport::DisplayRun;
using caption_transport::Key;

// The stretch of audio a caption's words cover, in samples at 16 kHz.
using Span = tavik_core::AudioRange;

// One caption as the overlay shows it. Built once per caption record; immutable.
struct DisplayUnit {
  Key key;
  std::uint64_t session = 0;
  std::uint64_t ordinal = 0;
  std::uint64_t reading_order = 0;
  std::string locale;
  std::string text;
  std::optional<Span> span;
  std::vector<DisplayRun> original;
  std::vector<DisplayRun> translation;
  std::optional<std::string> translation_text;
  std::optional<std::vector<DisplayRun>> untranslated;
  std::vector<std::string> speakers;

  friend bool operator==(const DisplayUnit&, const DisplayUnit&) = default;
};

using SharedUnit = std::shared_ptr<const DisplayUnit>;

// What one audio source shows: its units in reading order and the ordinals of the units
// that begin a paragraph (never the first unit).
struct SourceDisplay {
  std::vector<SharedUnit> units;
  std::set<std::uint64_t> paragraph_starts;

  // Fills `paragraph_starts` for the sorted `units`, keeping the decision of every boundary
  // whose two units were already neighbours in `previous`.
  void retain_paragraphs(const SourceDisplay* previous);

  friend bool operator==(const SourceDisplay& a, const SourceDisplay& b);
};

// Turns display snapshots into per-source display units with paragraph breaks. A unit is
// rebuilt only for a new caption record or a new translation target. UI thread only.
class CaptionPresenter {
 public:
  // Clears everything for a higher generation; false (nothing changed) otherwise.
  bool reset(std::uint64_t generation);
  // Applies a snapshot; true when what is shown changed.
  bool update(std::uint64_t generation, const DisplaySnapshot& snapshot);

  const std::map<std::uint32_t, SourceDisplay>& sources() const { return sources_; }
  std::optional<std::uint64_t> version() const { return version_; }
  std::uint64_t generation() const { return generation_; }

 private:
  std::optional<std::uint64_t> version_;
  std::optional<std::string> target_;
  std::uint64_t generation_ = 0;
  std::map<std::uint32_t, SourceDisplay> sources_;
  std::map<Key, std::pair<SharedCaption, SharedUnit>> unit_cache_;
};

// Builds the unit of one caption against the snapshot's translation target.
DisplayUnit build_display_unit(const caption_transport::DisplayCaption& record,
                               const std::optional<std::string>& target);

// True for "speaker_" followed by a decimal number that fits 64 bits, with an optional plus sign.
bool is_speaker_label(std::string_view speaker);
// The number of a speaker label; nullopt for anything else.
std::optional<std::uint64_t> speaker_number(std::string_view speaker);

}  // namespace tavik_app::presenter
