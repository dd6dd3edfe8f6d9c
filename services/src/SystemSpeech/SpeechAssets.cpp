/*
 * Answers what the speech system can recognise and brings a locale's model to the installed state.
 * Requests are first mapped to the recogniser's own locale, and a missing system is an ordinary
 * answer for the two queries but an error for preparation. prepare runs prepareTranscriber for one
 * locale after another, and that function reads the status before and after any installation.
 */
#include "SystemSpeech/SpeechAssets.hpp"

#include <algorithm>

#include "Foundation/ServiceError.hpp"

namespace TavikServices::SystemSpeechAssets {

using tavik::platform::speech::AssetStatus;
using tavik::platform::speech::describe;

Async<std::vector<std::string>> locales(SpeechSystemRef system) {
    std::vector<std::string> out;
    if (!system || !system->available()) co_return out;
    out = system->supportedLocales();
    std::sort(out.begin(), out.end());
    co_return out;
}

Async<AssetStatus> status(std::string locale, SpeechSystemRef system) {
    if (!system || !system->available()) co_return AssetStatus::unsupported;
    auto equivalent = system->supportedLocale(locale);
    if (!equivalent) co_return AssetStatus::unsupported;
    // Every status other than installed is reported as supported, so an installation under way is
    // not told apart here.
    co_return system->status(*equivalent) == AssetStatus::installed ? AssetStatus::installed : AssetStatus::supported;
}

Async<void> prepare(std::vector<std::string> locales, bool allowDownload, SpeechDiagnostic diagnostic, SpeechSystemRef system) {
    // std::unique drops only neighbouring duplicates, so the sort must come first. Spellings are
    // compared as given, before the recogniser maps them.
    std::sort(locales.begin(), locales.end());
    locales.erase(std::unique(locales.begin(), locales.end()), locales.end());
    const SystemSpeechConfiguration everything{true, true, true};
    // Awaiting each locale before starting the next keeps the order, and an exception leaves the
    // remaining locales untouched. The returned module is dropped; only the readiness check
    // matters.
    for (auto& locale : locales) co_await prepareTranscriber(std::move(locale), allowDownload, everything, diagnostic, system);
}

Async<TranscriberModule> prepareTranscriber(std::string locale, bool allowDownload, SystemSpeechConfiguration configuration,
                                            SpeechDiagnostic diagnostic, SpeechSystemRef system) {
    auto say = [&](const std::string& line) {
        if (diagnostic) diagnostic(line);
    };
    if (!system || !system->available())
        throw ServiceError("speech_unavailable", "PocketSphinx is not available on this computer");
    auto equivalent = system->supportedLocale(locale);
    if (!equivalent)
        throw ServiceError("unsupported_locale", "PocketSphinx has no model for " + locale, std::nullopt,
                           ServiceError::Arguments{{"language", locale}});
    checkCancellation();
    TranscriberModule module{*equivalent, configuration};
    system->reserve(module.locale);
    const std::string& id = module.locale;
    AssetStatus first = system->status(id);
    std::string firstText(describe(first));
    // An installation is asked for only when the model is not installed and downloads are allowed;
    // otherwise the function stays empty and the code below ends in the missing-assets error.
    std::function<void()> request = first != AssetStatus::installed && allowDownload ? system->installationRequest(id) : nullptr;
    if (first == AssetStatus::installed) {
        say("PocketSphinx " + id + ": using the installed model");
    } else if (request) {
        say("PocketSphinx " + id + ": preparing the model (" + firstText + "); existing downloads are reused");
        request();
    } else {
        // Without an installation request (models come with the distribution's packages) nothing
        // can be downloaded, whether downloads are allowed or not.
        throw ServiceError("speech_assets_missing",
                           "PocketSphinx " + id + ": " + firstText + "; this computer has no speech model for " + id +
                               " and nothing can be downloaded",
                           std::nullopt, ServiceError::Arguments{{"language", id}, {"status", firstText}});
    }
    // request() is a plain call that this coroutine cannot leave midway, so a cancellation during
    // it is noticed here.
    checkCancellation();
    // The return of request() is not taken as success: the module is handed out only if the status
    // now reads installed.
    AssetStatus second = system->status(id);
    if (second == AssetStatus::installed) co_return module;
    std::string secondText(describe(second));
    throw ServiceError("speech_assets_missing", "PocketSphinx " + id + " is not ready after preparation: " + secondText,
                       std::nullopt, ServiceError::Arguments{{"language", id}, {"status", secondText}});
}

} // namespace TavikServices::SystemSpeechAssets
