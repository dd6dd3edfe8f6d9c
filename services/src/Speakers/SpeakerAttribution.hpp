#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Records/CaptionRecords.hpp"

namespace TavikServices {

// Cuts a caption's text, and its translation's, into runs that each belong to at most one speaker,
// and says for each run of the caption's own text why it has the speaker it has or why it has none.
// Pure computation over the caption's words, speaker spans and analysed stretches.
struct SpeakerAttribution {
    enum class Reason { pending, disabled, noActivity, timingUncertain, ambiguous, overlap, identified };

    // A piece of a caption's text with its participants (none, one or two labels).
    struct Fragment {
        std::string text;
        std::vector<std::string> speakers;
        SampleRange range;
        Reason reason = Reason::timingUncertain;
        friend bool operator==(const Fragment&, const Fragment&) = default;
    };

    // A piece of displayed text, sent to the application as {"text","speaker"?,"reason"?}.
    struct Run {
        std::string text;
        std::optional<std::string> speaker;
        std::optional<Reason> reason;
        friend bool operator==(const Run&, const Run&) = default;
    };

    static std::vector<Run> original(const Caption& caption);
    // Never empty.
    static std::vector<Run> translated(const Translation& translation, const Caption& caption);
    static std::vector<Fragment> fragments(std::string_view text, const std::vector<TimedText>& words,
                                           const std::vector<SpeakerSpan>& speakers, SampleRange range,
                                           const std::vector<SampleRange>& coverage, bool disabled);
    // The speakers who hold `range`: none, the one clearly holding it, or two who share it.
    static std::vector<std::string> participants(SampleRange range, const std::vector<SpeakerSpan>& spans);
    static Reason reason(SampleRange range, const std::vector<SpeakerSpan>& spans,
                         const std::vector<SampleRange>& coverage, bool disabled);
    // The one speaker of a source range of the caption, if there is exactly one.
    static std::optional<std::string> speaker(SampleRange range, const Caption& caption);
};

// "pending", "disabled", "no_activity", "timing_uncertain", "ambiguous", "overlap", "identified".
std::string_view rawValue(SpeakerAttribution::Reason reason) noexcept;
std::optional<SpeakerAttribution::Reason> speakerReason(std::string_view raw) noexcept;

void writeJson(JsonWriter&, const SpeakerAttribution::Run&);
// Requires "text"; a "reason" that is not one of the seven raw values throws JsonError.
void readJson(const JSON&, SpeakerAttribution::Run&);

} // namespace TavikServices
