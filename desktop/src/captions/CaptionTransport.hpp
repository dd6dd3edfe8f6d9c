#pragma once

// The captions of each message to the overlay application travel as a delta against the last
// caption state the application accepted (the baseline); without one, as a full replacement.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Records/EngineRecords.hpp"
#include "Speakers/SpeakerAttribution.hpp"

namespace TavikServices {
class JsonWriter;
}

namespace TavikDesktop {

using TavikServices::Caption;
using TavikServices::CaptionKey;
using TavikServices::Translation;

// The speaker styling of one caption.
struct CaptionStyling {
    CaptionKey key{};
    std::uint64_t session = 0;
    std::uint64_t textRevision = 0;
    std::optional<std::uint64_t> translationRequestId{};
    std::vector<TavikServices::SpeakerAttribution::Run> original{};
    std::vector<TavikServices::SpeakerAttribution::Run> translation{}; // empty without a translation
    friend bool operator==(const CaptionStyling&, const CaptionStyling&) = default;
};

struct CaptionDelta {
    struct Entry {
        Caption caption;                     // as shown: its translation is the one to display
        std::optional<CaptionStyling> style{}; // only with speaker styles
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    std::optional<std::uint64_t> baseVersion{}; // absent for a full replacement
    std::uint64_t version = 0;
    std::optional<std::string> target{};
    std::vector<CaptionKey> order{};   // every key of the new state, in display order
    std::vector<Entry> upserts{};      // new or changed since the baseline; all for a full replacement
};

class CaptionTransport {
public:
    struct Baseline {
        std::uint64_t version = 0;
        std::optional<std::string> target{};
        bool speakerStyles = false;
        std::vector<CaptionKey> order{};
        std::unordered_map<CaptionKey, CaptionDelta::Entry> entries{};
    };

    // A message under trial: what to send and the state the application holds once it accepts it.
    struct Candidate {
        std::optional<CaptionDelta> delta{}; // none: nothing to send
        std::uint64_t generation = 0;
        std::optional<Baseline> baseline{};
    };

    // Builds the delta of `captions` (in display order; none while there is no engine snapshot)
    // against the accepted baseline of this generation; `full` forces a full replacement. With
    // speaker styles every new entry carries the speaker runs of its text and translation.
    // Changes nothing.
    Candidate candidate(std::uint64_t generation, const std::optional<std::vector<Caption>>& captions,
                        const std::optional<std::string>& target, bool speakerStyles, bool full) const;
    // The application accepted the candidate's message.
    void accept(const Candidate& candidate);

    const std::optional<std::uint64_t>& generation() const noexcept { return generation_; }
    const std::optional<Baseline>& baseline() const noexcept { return baseline_; }

private:
    std::optional<std::uint64_t> generation_;
    std::optional<Baseline> baseline_;
};

// JSON forms with snake_case keys, as the overlay application reads them.
void writeJson(TavikServices::JsonWriter& writer, const CaptionStyling& styling);
void writeJson(TavikServices::JsonWriter& writer, const CaptionDelta::Entry& entry);
void writeJson(TavikServices::JsonWriter& writer, const CaptionDelta& delta);

} // namespace TavikDesktop
