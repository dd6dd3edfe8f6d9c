/*
 * Builds caption records for the caption tests, with fixed values for the fields a test does not
 * choose. The builders nest: a caption can go through translated() and then, with others, into
 * snapshot(), and tests alter single fields of the result afterwards.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Records/EngineRecords.hpp"

namespace CaptionTest {

using TavikServices::Caption;
using TavikServices::CaptionKey;
using TavikServices::EngineSnapshot;
using TavikServices::Translation;
using TavikServices::TranslationAttempt;

inline CaptionKey key(std::uint64_t segment, std::uint32_t source = 0) { return CaptionKey{source, 1, segment}; }

// A final caption of session 1 whose ordinal is its segment number.
inline Caption caption(std::uint64_t segment, std::string text, std::string phase = "final") {
    Caption c;
    c.key = key(segment);
    c.session = 1;
    c.ordinal = segment;
    c.text = std::move(text);
    c.textRevision = 1;
    c.phase = std::move(phase);
    // Ranges start 16000 apart and are 8000 long, so segments do not overlap: segment 1 covers
    // 16000 to 24000 and segment 2 starts at 32000.
    c.range = {segment * 16000, segment * 16000 + 8000};
    return c;
}

inline Translation translation(std::string text, std::string target = "zh-CN") {
    Translation t;
    t.target = std::move(target);
    t.text = std::move(text);
    // Fixed, so that a test can expect this id wherever the translation is carried on.
    t.requestId = 7;
    return t;
}

inline Caption translated(Caption c, std::string text, std::string target = "zh-CN") {
    c.translation = translation(std::move(text), std::move(target));
    return c;
}

inline EngineSnapshot snapshot(std::vector<Caption> captions, std::optional<std::string> target = "zh-CN") {
    EngineSnapshot s;
    s.captions = std::move(captions);
    s.target = std::move(target);
    return s;
}

inline std::vector<std::string> texts(const std::vector<Caption>& captions) {
    std::vector<std::string> out;
    for (const auto& c : captions) out.push_back(c.text);
    return out;
}

} // namespace CaptionTest
