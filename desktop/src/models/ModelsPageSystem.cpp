/*
 * Builds the table of functions through which the models page reaches the speech system, the
 * translator and the package service. Each lambda captures the handles it uses by copy, so the
 * table does not depend on the caller's variables. Speech preparation runs in two stages, packages
 * and then models, while a translation pair is handed whole to packageInstallation.
 */
#include "models/ModelsPageSystem.hpp"

#include "Download/ModelTransfer.hpp"
#include "packages/PackageInstallation.hpp"
#include "Translation/SystemTranslationProvider.hpp"

namespace TavikDesktop {

using TavikServices::Async;

namespace {

// Each supported locale's model package first, then the models as the recogniser prepares them.
Async<void> prepareSpeechModels(std::vector<std::string> locales, TavikServices::SpeechSystemRef speech,
                                std::shared_ptr<tavik::platform::PackageService> packages, CancelRefused refused) {
    namespace SpeechAssets = TavikServices::SystemSpeechAssets;
    // One locale at a time: an error from any installation leaves the loop, so later locales and
    // the final prepare() are not reached.
    for (const std::string& locale : locales) {
        const tavik::platform::speech::AssetStatus status = co_await SpeechAssets::status(locale, speech);
        if (status != tavik::platform::speech::AssetStatus::supported) continue;
        // `refused` is copied for each locale, since one preparation can start several
        // installations.
        auto installing = installSpeechModel(locale, speech, packages, refused);
        co_await std::move(installing);
    }
    // Gets the full list, including the locales the loop skipped. The list is moved only here
    // because the loop still reads it.
    co_await SpeechAssets::prepare(std::move(locales), true, [](const std::string&) {}, speech);
}

} // namespace

ModelsPageServices systemModelsPageServices(TavikServices::SpeechSystemRef speech,
                                            std::shared_ptr<tavik::platform::SystemTranslator> translator,
                                            std::shared_ptr<tavik::platform::PackageService> packages) {
    using TavikServices::SystemTranslationProvider;
    namespace SpeechAssets = TavikServices::SystemSpeechAssets;
    ModelsPageServices services;
    services.speechLocales = [speech] { return SpeechAssets::locales(speech); };
    services.speechStatus = [speech](std::string locale) { return SpeechAssets::status(std::move(locale), speech); };
    services.prepareSpeech = [speech, packages](std::vector<std::string> locales, CancelRefused refused) {
        return prepareSpeechModels(std::move(locales), speech, packages, std::move(refused));
    };
    services.translationLocales = [translator] { return SystemTranslationProvider::supportedLocales(translator); };
    services.translationAvailability = [translator](std::string source, std::string target) {
        return SystemTranslationProvider::availability(translator, std::move(source), std::move(target));
    };
    services.preparePair = packageInstallation(translator, packages);
    services.deleteModel = [](TavikServices::LocalModel) -> Async<void> {
        // Deleting installed models is not offered yet: nothing is removed.
        throw TavikOnDevice::ModelTransferError::ownership();
        // Never reached, but a co_ keyword is what makes this lambda a coroutine: the error above
        // goes into the returned task instead of being thrown at the call.
        co_return;
    };
    return services;
}

} // namespace TavikDesktop
