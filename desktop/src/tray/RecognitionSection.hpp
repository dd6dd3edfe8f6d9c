#pragma once

// The state of the status menu's recognition-language items, from the draft while the menu is open
// (else the stored preferences): mode ticks, the count line, the candidate boxes and the initial
// language.

#include <optional>
#include <string>
#include <vector>

#include "preferences/AppPreferences.hpp"
#include "localization/Localization.hpp"
#include "model/LanguageMarks.hpp"
#include "tray/RecognitionMenuDraft.hpp"

namespace TavikDesktop {

struct RecognitionSection {
    struct Candidate {
        std::string locale;
        bool ticked = false;
        bool enabled = true;
        friend bool operator==(const Candidate&, const Candidate&) = default;
    };

    bool automatic = false;   // ticks the automatic mode item, else the fixed one
    bool allLanguages = false; // ticks the all-languages item
    bool countHidden = false;
    std::string countTitle;
    std::vector<Candidate> candidates; // one per offered locale
    bool initialLanguageHidden = false;
    std::vector<std::string> initialLanguages; // the candidates, in order
    std::string initialLocale;
    std::optional<std::string> fixedLocale; // the fixed submenu's tick
    std::optional<std::string> automaticNote; // fewer than two candidates can be recognised here
};

// `marks`: what this computer lacks for the offered locales.
RecognitionSection recognitionSection(const AppPreferences& stored, const RecognitionMenuDraft* draft,
                                      const std::vector<std::string>& offeredLocales,
                                      const DesktopLocalization& localization, const LanguageMarks& marks = {});

} // namespace TavikDesktop
