#pragma once

// Everything the desktop remembers between launches, stored as one JSON document under
// "preferences.v1". Plain values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "localization/Localization.hpp"
#include "Records/Json.hpp"
#include "SessionConfiguration.hpp"

namespace TavikDesktop {

using TavikSession::SessionConfiguration;

struct CaptionAppearance {
    std::string mode = "bilingual"; // "bilingual", "original" or "translation" once loaded
    std::optional<double> originalFontSize{};    // 12...48 when present
    std::optional<double> translationFontSize{}; // 12...48 when present
    double opacity = 0.65;                       // 0...0.9 once loaded
    std::string lineSpacing = "standard";        // "compact", "standard" or "relaxed"
    double lingerSeconds = 5;                    // 0 (never), 3, 5 or 8
    std::int64_t historyLimit = 16;              // 1...200
    bool mousePassthrough = false;

    friend bool operator==(const CaptionAppearance&, const CaptionAppearance&) = default;
};

// Choices kept while another mode is active.
struct RememberedSettings {
    std::vector<std::string> automaticCandidates{};
    std::string automaticLocale{};
    std::string fixedLocale{};
    std::optional<std::string> applicationExecutable{};
    TavikServices::TranslationServiceName translationService{std::string()}; // the last service but none

    // The choices a configuration implies: its candidates (["en-US", "zh-CN"] when it has none), the
    // locale among them, its fixed locale, application and translation service (the system translator for none).
    static RememberedSettings from(const SessionConfiguration& configuration);

    friend bool operator==(const RememberedSettings&, const RememberedSettings&) = default;
};

// One engine's recognition choices, saved when the user switches away from it.
struct RecognitionProfile {
    std::string locale{};
    std::vector<std::string> candidates{};
    bool allLanguages = false;
    bool diarization = false;
    RememberedSettings remembered{};

    friend bool operator==(const RecognitionProfile&, const RecognitionProfile&) = default;
};

struct AppPreferences {
    SessionConfiguration configuration{};
    CaptionAppearance appearance{};
    std::string cachePath{}; // the local model folder
    std::optional<std::string> microphoneUID{};
    std::optional<RememberedSettings> remembered{};
    std::map<std::string, RecognitionProfile> recognitionProfiles{}; // by engine identifier
    AppLanguage appLanguage = AppLanguage::automatic;

    // The defaults, with the given model folder.
    static AppPreferences defaults(std::string cachePath);
    // The defaults, with the primary cache of the model repository this environment names.
    static AppPreferences defaultsFor(const std::map<std::string, std::string>& environment);

    // --- recognition profiles and language choices (DesktopChoices.cpp) ---

    // Switches the recognition engine: saves the current choices as the old engine's profile,
    // restores the new engine's profile (keeping the remembered application and translation
    // service), and maps the locales onto one representative per supported language.
    void selectEngine(const TavikServices::RecognitionBackendName& engine, const std::vector<std::string>& supportedLocales);
    // Copies the current choices into `remembered`.
    void updateRemembered();
    // Automatic recognition with the given candidates, or the remembered ones.
    void useAutomaticRecognition(const std::optional<std::vector<std::string>>& candidates = std::nullopt);
    // Makes a candidate the starting locale of automatic recognition; other locales change nothing.
    void setAutomaticLocale(const std::string& locale);
    // A copy whose locales are mapped onto the supported list (unchanged with allLanguages).
    AppPreferences normalized(const std::vector<std::string>& supportedLocales) const;
    // The locale automatic recognition starts from ("en-US" when there are no candidates at all).
    std::string automaticLocale() const;

    // Limits the values to what the desktop offers: the system recogniser, the on-device recogniser
    // or the cloud service, speakers only with the cloud service, no local translator, no
    // language-identification assistance or debug output, fast results on. Idempotent.
    void applyEngineRestrictions();

    friend bool operator==(const AppPreferences&, const AppPreferences&) = default;
};

// The stored document. Reading starts from `defaults`, which also stand for every member the
// document lacks, and fails as a whole (JsonError) when a "configuration", "appearance" or
// "cachePath" it has cannot be read. With `dropped`, any other member, appearance value or
// recognition profile that cannot be read is left at its default alone and described there;
// without it, such a member fails the read too. A null "microphoneUID" is none; an "appLanguage"
// that names no language is automatic. Appearance values out of range are clamped or replaced.
// Writing fails (JsonError) for a number JSON cannot hold.
AppPreferences readPreferences(const TavikServices::JSON& json, const AppPreferences& defaults,
                               std::vector<std::string>* dropped = nullptr);
// The tolerant appearance reader of the stored document (camel-case keys).
CaptionAppearance readCaptionAppearance(const TavikServices::JSON& json);
std::string writePreferences(const AppPreferences& preferences);

} // namespace TavikDesktop
