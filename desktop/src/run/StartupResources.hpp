#pragma once

// Before a session starts: the system recogniser's speech assets for every recognition language (a
// missing model's package installed through the package service, the user approving), then every
// translation pair the system translator will be asked for, each missing pair through a
// preparation window, or the web translator's key. Reports the stages speech and translation; fails
// with a StartupResourceFailure that says which step failed, or with TaskCancelled.

#include <functional>
#include <map>
#include <memory>

#include "run/StartupStage.hpp"
#include "SystemSpeech/SpeechAssets.hpp"
#include "run/TranslationPreparation.hpp"

namespace TavikDesktop {

struct StartupServices {
    TavikServices::SpeechSystemRef speech;
    std::shared_ptr<tavik::platform::SystemTranslator> translator;
    // Installs the packages of missing speech models; none: nothing is installed.
    std::shared_ptr<tavik::platform::PackageService> packages;
    TranslationPreparationWindow::Services window;
    // The process environment, where the web translator's key is read.
    std::map<std::string, std::string> environment;

    // `speech` and `translator`, with windows on `main` that ask the same translator.
    static StartupServices over(TavikServices::SpeechSystemRef speech, std::shared_ptr<tavik::platform::SystemTranslator> translator,
                                std::shared_ptr<tavik::platform::MainExecutor> main);
    // The machine's recogniser, translator and package service, windows on `main` (drawn by
    // whatever the caller sets in `window.present`, counted where it sets `window.windows`).
    static StartupServices system(std::shared_ptr<tavik::platform::MainExecutor> main);
};

TavikServices::Async<void> prepareStartupResources(TavikSession::SessionConfiguration configuration,
                                                   DesktopLocalization localization,
                                                   std::function<void(StartupStage)> stage, StartupServices services);

// The desktop model's default resource preparation over `services`.
PrepareResources startupResourcePreparation(StartupServices services);

} // namespace TavikDesktop
