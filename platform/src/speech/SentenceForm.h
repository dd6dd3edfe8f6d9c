#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "speech/SpeechRecognition.h"

namespace tavik::platform::speech {

// How the system recogniser writes a final, which its models give in lower case without
// punctuation: as a sentence, so that every utterance reads, and is translated, as one.
struct SentenceStyle {
    std::string fullStop = ".";
    // English writes its pronoun "I" (and "I'm", "I'll"...) capitalised wherever it stands.
    bool capitalPronoun = false;
};

// The style of a recogniser locale ("en-US", "zh-CN").
SentenceStyle sentenceStyle(std::string_view locale, std::string fullStop);

// Capitalises the first letter and ends the last run with the full stop; each run is one word
// followed by the space before the next.
void sentenceForm(std::vector<TranscriptRun>& runs, const SentenceStyle& style);

} // namespace tavik::platform::speech
