/*
 * Runs the checks and installations a session needs in two passes, speech first and then
 * translation, and turns what goes wrong into one kind of failure. Each pass looks at the
 * configuration and does nothing when its service is not used. Both walk the same sorted list of
 * locales and handle one at a time, so at most one preparation window is open per start-up. Errors
 * are caught around each pass, where a cancellation is told apart from a real failure.
 */
#include "run/StartupResources.hpp"

#include <algorithm>

#include "Translation/SystemTranslationProvider.hpp"
#include "environment/ProcessEnvironment.h"
#include "model/ServiceSetup.hpp"
#include "packages/PackageInstallation.hpp"

namespace TavikDesktop {

using namespace TavikServices;
using TavikSession::SessionConfiguration;
using tavik::platform::speech::AssetStatus;

StartupServices StartupServices::over(SpeechSystemRef speech, std::shared_ptr<tavik::platform::SystemTranslator> translator,
                                      std::shared_ptr<tavik::platform::MainExecutor> main) {
    StartupServices services;
    services.speech = std::move(speech);
    services.translator = std::move(translator);
    services.window.main = std::move(main);
    // The window polls the same translator that prepareTranslation() asks, so both judge a pair by
    // one source.
    services.window.translator = services.translator;
    return services;
}

StartupServices StartupServices::system(std::shared_ptr<tavik::platform::MainExecutor> main) {
    StartupServices services =
        over(tavik::platform::speech::systemSpeech(), tavik::platform::makeApertiumTranslator(), std::move(main));
    services.packages = tavik::platform::PackageService::packageKit();
    services.window.install = packageInstallation(services.translator, services.packages);
    services.environment = tavik::platform::processEnvironment();
    return services;
}

namespace {

Async<void> prepareSpeech(const std::vector<std::string>& locales, const std::function<void(StartupStage)>& stage,
                          const StartupServices& services) {
    for (const auto& locale : locales) {
        checkCancellation();
        const AssetStatus status = co_await SystemSpeechAssets::status(locale, services.speech);
        // Reported for any status but installed, so a machine that has all its models never shows
        // the speech stage.
        if (status != AssetStatus::installed) stage(StartupStage::speech);
        if (status == AssetStatus::supported) {
            auto installing = installSpeechModel(locale, services.speech, services.packages);
            co_await std::move(installing);
        }
        // Runs for installed locales too, and after the package step, so that it finds a model
        // that has just been installed.
        std::vector<std::string> one{locale};
        SpeechDiagnostic ignored = [](const std::string&) {};
        co_await SystemSpeechAssets::prepare(std::move(one), true, ignored, services.speech);
    }
}

// Opens the window for one pair, waits for its outcome and closes it.
Async<void> preparePair(std::string source, std::string target, DesktopLocalization localization,
                        StartupServices services) {
    // This frame holds the window for the whole wait; the window's own routines hold it weakly and
    // would not keep it alive.
    auto window = TranslationPreparationWindow::make(source, target, localization, services.window);
    window->show();
    std::exception_ptr error;
    std::optional<bool> ready;
    try {
        // The cancel is posted to the main executor because the window's state belongs to that
        // thread. The window then settles, which ends the wait below.
        CancellationHandler onCancel([window, main = services.window.main] {
            main->post([window] { window->cancel(); });
        });
        ready = co_await window->preparation().result().next();
    } catch (...) {
        error = std::current_exception();
    }
    // The error was stored rather than thrown on, so the window closes after success and failure
    // alike.
    window->close();
    if (error) std::rethrow_exception(error);
    // A success delivers true and a failure throws, so an end without a value is taken as a
    // cancellation.
    if (!ready) throw TaskCancelled();
    checkCancellation();
}

Async<void> prepareTranslation(const std::vector<std::string>& sources, const SessionConfiguration& configuration,
                               const DesktopLocalization& localization, const std::function<void(StartupStage)>& stage,
                               const StartupServices& services) {
    for (const auto& source : sources) {
        checkCancellation();
        auto availability = co_await SystemTranslationProvider::availability(services.translator, source, configuration.target);
        // Nothing to install for these; of the rest, only a supported pair gets a window, and any
        // other status ends the start-up.
        if (availability == PairAvailability::same || availability == PairAvailability::installed) continue;
        if (availability != PairAvailability::supported)
            throw ServiceError("translation_unsupported", "Unsupported translation pair", std::nullopt,
                               ServiceError::Arguments{{"source", source}, {"target", configuration.target}});
        stage(StartupStage::translation);
        auto preparing = preparePair(source, configuration.target, localization, services);
        co_await std::move(preparing);
    }
    // Asks about all the pairs once more after the loop, instead of relying on what each window
    // reported for its own pair.
    co_await SystemTranslationProvider::validateAvailability(services.translator, configuration.recognitionLocales(),
                                                            configuration.target);
}

} // namespace

Async<void> prepareStartupResources(SessionConfiguration configuration, DesktopLocalization localization,
                                    std::function<void(StartupStage)> stage, StartupServices services) {
    std::vector<std::string> locales = configuration.recognitionLocales();
    // std::unique drops only neighbouring duplicates, hence the sort: en, de, en becomes de, en,
    // en and then de, en. Each language is thus prepared once, in sorted order.
    std::sort(locales.begin(), locales.end());
    locales.erase(std::unique(locales.begin(), locales.end()), locales.end());

    // The speech pass (false) must succeed before the translation pass (true) begins.
    for (bool translation : {false, true}) {
        std::exception_ptr error;
        try {
            // With the cloud backend and system translation no branch applies in either pass, and
            // nothing is prepared.
            if (!translation && configuration.backend == TavikServices::RecognitionBackend::system) {
                co_await prepareSpeech(locales, stage, services);
            } else if (translation && configuration.translation == TavikServices::TranslationService::system &&
                       configuration.backend != TavikServices::RecognitionBackend::cloud) {
                co_await prepareTranslation(locales, configuration, localization, stage, services);
            } else if (translation && configuration.translation == TavikServices::TranslationService::web) {
                // Without a key the web translator cannot start; the session may still run without it.
                requireWebTranslatorKey(services.environment);
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) continue;
        // The order matters: once the task is cancelled, whatever error came out counts as a
        // cancellation. A cancellation without that, such as the window's cancel button, passes on
        // unchanged. The rest is wrapped with the pass it came from, so an unsupported pair
        // arrives with translation set to true.
        if (isCancelled()) throw TaskCancelled();
        if (isCancellation(error)) std::rethrow_exception(error);
        throw StartupResourceFailure(error, translation);
    }
}

PrepareResources startupResourcePreparation(StartupServices services) {
    // The coroutine reads services from this closure, so the returned function must live until the
    // body has handed them on. prepareStartupResources() takes them by value and needs the closure
    // no longer.
    return [services](SessionConfiguration configuration, DesktopLocalization localization,
                      std::function<void(StartupStage)> stage) -> Async<void> {
        auto preparing = prepareStartupResources(std::move(configuration), std::move(localization), std::move(stage), services);
        co_await std::move(preparing);
    };
}

} // namespace TavikDesktop
