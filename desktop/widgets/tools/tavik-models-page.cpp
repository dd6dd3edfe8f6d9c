// Opens the models page on its own, over the user's preferences, the model hub under the model
// root and the system's speech assets and translation pairs. The page saves what it changes over
// the preferences as they are stored then, and follows what the desktop saves there.
//
//   tavik-models-page [--root DIR] [--settings DIR] [--language en|zh-Hans] [--details MODEL]
//                     [--use MODEL] [--quit-after-ms N] [--print] [--screenshot FILE.png]
//
// --details opens the page on a model's details (its name, as in the catalogue); --use does too,
// and presses its "Use" once the page offers it. --print writes the page's visible texts, one per
// line, when it quits (after the window closes, the time is up, or SIGTERM or SIGINT); --screenshot
// saves the window then. Exit status 2 for bad arguments or an unusable hosting-address setting.

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "common/InterfaceFont.hpp"
#include "Foundation/ServiceError.hpp"
#include "Hub/HubInstaller.hpp"
#include "models/ModelHubConnection.hpp"
#include "Models/LocalModel.hpp"
#include "Models/ModelRepository.hpp"
#include "models/ModelsPageFiles.hpp"
#include "models/ModelsPageSystem.hpp"
#include "models/ModelsPageWidget.hpp"
#include "preferences/PreferencesDocument.hpp"
#include "system/QtMainExecutor.hpp"
#include "settings/SettingsStore.h"
#include "speech/SpeechRecognition.h"
#include "system/SystemEvents.hpp"
#include "translation/SystemTranslator.h"

using namespace TavikDesktop;

namespace {

struct Arguments {
    std::optional<std::string> root;
    std::optional<std::string> settings;
    std::optional<std::string> language;
    std::optional<std::string> details;
    bool use = false;
    int quitAfterMs = -1;
    bool print = false;
    std::optional<std::string> screenshot;
};

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments out;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const bool hasValue = i + 1 < argc;
        if (flag == "--print") {
            out.print = true;
        } else if (flag == "--root" && hasValue) {
            out.root = argv[++i];
        } else if (flag == "--settings" && hasValue) {
            out.settings = argv[++i];
        } else if (flag == "--language" && hasValue) {
            out.language = argv[++i];
        } else if ((flag == "--details" || flag == "--use") && hasValue) {
            out.details = argv[++i];
            out.use = out.use || flag == "--use";
        } else if (flag == "--screenshot" && hasValue) {
            out.screenshot = argv[++i];
        } else if (flag == "--quit-after-ms" && hasValue) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || value < 0 || value > 86'400'000) return std::nullopt;
            out.quitAfterMs = static_cast<int>(value);
        } else {
            return std::nullopt;
        }
    }
    if (out.language && *out.language != "en" && *out.language != "zh-Hans") return std::nullopt;
    return out;
}

void printTexts(const QWidget& page) {
    for (auto* label : page.findChildren<QLabel*>())
        if (label->isVisibleTo(&page) && !label->text().isEmpty()) std::cout << label->text().toStdString() << "\n";
    for (auto* button : page.findChildren<QAbstractButton*>())
        if (button->isVisibleTo(&page) && !button->text().isEmpty())
            std::cout << "[" << button->text().toStdString() << "]\n";
    std::cout.flush();
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const auto arguments = parse(argc, argv);
    if (!arguments) {
        std::cerr << "usage: tavik-models-page [--root DIR] [--settings DIR] [--language en|zh-Hans] [--details MODEL] "
                     "[--use MODEL] [--quit-after-ms N] [--print] [--screenshot FILE.png]\n";
        return 2;
    }
    const auto environment = TavikServices::ModelRepository::processEnvironment();
    tavik::platform::FileSettingsStore store(
        arguments->settings.value_or(tavik::platform::FileSettingsStore::standardDirectory(environment)));
    const auto diagnostic = [](const std::string& line) { std::cerr << line << "\n"; };
    PreferencesDocument document(store, AppPreferences::defaultsFor(environment), diagnostic);
    auto preferences = std::make_shared<AppPreferences>(document.load());

    std::optional<TavikOnDevice::HostingAddress> address;
    try {
        address = TavikOnDevice::HostingAddress::fromSettings(store);
    } catch (const std::exception& error) {
        std::cerr << TavikServices::errorDescription(error) << "\n";
        return 2;
    }
    const auto main = std::make_shared<QtMainExecutor>();
    const std::filesystem::path root =
        arguments->root ? std::filesystem::path(*arguments->root) : TavikServices::ModelRepository::managedRoot();

    const auto hub = TavikOnDevice::makeHostedModelHub(root, preferences->cachePath, *address, main);

    ModelsPage::Options options;
    options.main = main;
    options.wall = tavik::platform::Clock::wall();
    options.hub = ModelHubConnection::make(hub, main);
    // Without a desktop the page's settings are the stored preferences themselves.
    options.bindings.settings = [preferences] { return *preferences; };
    options.bindings.setSettings = [preferences, &document](const AppPreferences& changed) {
        *preferences = changed;
        document.save(changed);
    };
    options.bindings.modelPreferences = [preferences] { return *preferences; };
    options.bindings.openRecognition = [] { std::cerr << "The recognition settings live in the settings window.\n"; };
    options.services = systemModelsPageServices(tavik::platform::speech::systemSpeech(), tavik::platform::makeApertiumTranslator(),
                                                tavik::platform::PackageService::packageKit());
    options.services.openFolder = openFolderInFileBrowser;
    options.services.revealFolder = revealInFileBrowser;
    options.text = arguments->language ? makeLocalization(appLanguageFromRaw(*arguments->language), {})
                                       : makeLocalization(preferences->appLanguage, preferredLanguages(environment));
    options.repositoryWebBase = address->text();
    applyInterfaceFont(options.text);

    ModelsPageWidget page(ModelsPage::make(std::move(options)));
    page.setWindowTitle(QStringLiteral("Tavik"));
    page.resize(600, 640);
    if (arguments->details) {
        try {
            page.page().openDetails(TavikServices::LocalModel::named(*arguments->details));
        } catch (const std::exception& error) {
            std::cerr << TavikServices::errorDescription(error) << "\n";
            return 2;
        }
    }
    page.show();

    // What the desktop (or another page) saves reaches the page.
    const auto follow = [&] {
        const auto change = document.changedElsewhere(*preferences);
        if (!change) return;
        diagnostic("Preferences " + document.location() + " were changed by another program; following them");
        *preferences = change->preferences;
        document.follow(*change);
        if (!arguments->language) {
            const auto localization = makeLocalization(preferences->appLanguage, preferredLanguages(environment));
            applyInterfaceFont(localization);
            page.page().setLocalization(localization);
        }
        page.page().settingsChanged();
    };
    const auto watch = document.watch([main, follow] { main->post(follow); });

    QTimer offered; // --use: looks for the model's enabled "Use" until it is pressed
    QObject::connect(&offered, &QTimer::timeout, [&] {
        const auto view = page.page().details();
        if (!view) return;
        for (const auto& button : view->actions) {
            if (button.action != ModelAction::use || !button.enabled) continue;
            offered.stop();
            page.page().runModelAction(ModelAction::use);
            return;
        }
    });
    if (arguments->use) offered.start(50);

    // Closing the window ends the downloads first: running jobs are written back as queued.
    QApplication::setQuitOnLastWindowClosed(false);
    bool stopping = false;
    const auto finish = [&] {
        if (stopping) return;
        stopping = true;
        page.rebuild();
        if (arguments->print) printTexts(page);
        if (arguments->screenshot) page.grab().save(QString::fromStdString(*arguments->screenshot));
        page.hide();
        TavikServices::spawn(main, [hub]() -> TavikServices::Async<void> {
            co_await hub->stop();
            QCoreApplication::quit();
        });
    };
    QObject::connect(&application, &QApplication::lastWindowClosed, finish);
    installSystemEvents({finish, {}});
    if (arguments->quitAfterMs >= 0) QTimer::singleShot(arguments->quitAfterMs, &application, finish);
    return application.exec();
}
