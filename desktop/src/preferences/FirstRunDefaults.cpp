#include "preferences/FirstRunDefaults.hpp"

#include <algorithm>
#include <exception>

#include "model/DesktopChoices.hpp"

namespace TavikDesktop {
namespace {

using tavik::platform::TranslationPairStatus;
using tavik::platform::speech::AssetStatus;

bool recogniserInstalled(const tavik::platform::speech::SpeechSystem& speech, const std::string& locale) {
    auto supported = speech.supportedLocale(locale);
    return supported && speech.status(*supported) == AssetStatus::installed;
}

} // namespace

AppPreferences fitToInstalled(AppPreferences defaults, const tavik::platform::speech::SpeechSystem& speech,
                              const tavik::platform::SystemTranslator& translator) {
    auto& c = defaults.configuration;
    std::vector<std::string> installed;
    for (const auto& candidate : c.candidates)
        if (recogniserInstalled(speech, candidate)) installed.push_back(candidate);
    if (installed.size() == 1) {
        c.locale = installed.front();
        c.candidates.clear();
    } else if (!installed.empty()) {
        if (std::find(installed.begin(), installed.end(), c.locale) == installed.end()) c.locale = installed.front();
        c.candidates = std::move(installed);
    }

    if (c.translation != TavikServices::TranslationService::system) return defaults;
    auto pairInstalled = [&](const std::string& target) {
        return target != c.locale && translator.status(c.locale, target) == TranslationPairStatus::installed;
    };
    if (pairInstalled(c.target)) return defaults;
    const auto& targets = defaultTranslationTargets();
    auto found = std::find_if(targets.begin(), targets.end(), pairInstalled);
    if (found != targets.end())
        c.target = *found;
    else
        c.translation = TavikServices::TranslationService::none;
    return defaults;
}

AppPreferences firstRunDefaults(tavik::platform::SettingsStore& store, AppPreferences defaults,
                                const tavik::platform::speech::SpeechSystem& speech,
                                const tavik::platform::SystemTranslator& translator, const DiagnosticLine& diagnostic) {
    AppPreferences fitted = fitToInstalled(std::move(defaults), speech, translator);
    bool stored = true;
    try {
        stored = store.data(preferencesKey).has_value();
    } catch (const std::exception&) {
        // the reader reports it
    }
    if (!stored) PreferencesDocument(store, fitted, diagnostic).save(fitted);
    return fitted;
}

} // namespace TavikDesktop
