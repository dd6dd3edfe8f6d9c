#include "models/ModelsPageSystem.hpp"

#include "Download/ModelTransfer.hpp"
#include "run/TranslationPreparation.hpp"
#include "Translation/SystemTranslationProvider.hpp"

namespace TavikDesktop {

using TavikServices::Async;

ModelsPageServices systemModelsPageServices(TavikServices::SpeechSystemRef speech,
                                            std::shared_ptr<tavik::platform::SystemTranslator> translator) {
    using TavikServices::SystemTranslationProvider;
    namespace SpeechAssets = TavikServices::SystemSpeechAssets;
    ModelsPageServices services;
    services.speechLocales = [speech] { return SpeechAssets::locales(speech); };
    services.speechStatus = [speech](std::string locale) { return SpeechAssets::status(std::move(locale), speech); };
    services.prepareSpeech = [speech](std::vector<std::string> locales) {
        return SpeechAssets::prepare(std::move(locales), true, [](const std::string&) {}, speech);
    };
    services.translationLocales = [translator] { return SystemTranslationProvider::supportedLocales(translator); };
    services.translationAvailability = [translator](std::string source, std::string target) {
        return SystemTranslationProvider::availability(translator, std::move(source), std::move(target));
    };
    services.preparePair = packageInstallation(translator);
    services.deleteModel = [](TavikServices::LocalModel) -> Async<void> {
        // Deleting installed models is not offered yet: nothing is removed.
        throw TavikOnDevice::ModelTransferError::ownership();
        co_return;
    };
    return services;
}

} // namespace TavikDesktop
