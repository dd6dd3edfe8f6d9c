#pragma once

// The models page: browses the catalogued on-device models and the two language resources the
// system manages, follows the model hub's download queue and carries the actions on model files.
// Headless: a widget draws the section views and reports the user's actions here. Main thread only.
//
// While shown (appear() to disappear()) the page runs a cache task (the hub rescans with the
// settings' model folder, again whenever it changes) and a language task (the language states for
// the current recognition locales and target, again whenever they change). Dialog, removal and
// preparation tasks run on their own and hold the page until they end.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Async/Task.hpp"
#include "models/DownloadsList.hpp"
#include "models/LanguageResources.hpp"
#include "models/ModelCatalogue.hpp"
#include "models/ModelDetails.hpp"
#include "models/ModelsPageState.hpp"
#include "packages/PackageInstallation.hpp"
#include "clock/Clock.h"
#include "clock/MainThread.h"

namespace TavikDesktop {

// The page's preferences binding and the desktop model it follows.
struct ModelsPageBindings {
    std::function<AppPreferences()> settings;
    std::function<void(const AppPreferences&)> setSettings;
    std::function<AppPreferences()> modelPreferences; // the desktop model's published preferences
    std::function<void()> openRecognition;            // opens the recognition settings
};

// The system's language resources and file browser, as the page uses them.
struct ModelsPageServices {
    std::function<TavikServices::Async<std::vector<std::string>>()> speechLocales;
    std::function<TavikServices::Async<tavik::platform::speech::AssetStatus>(std::string locale)> speechStatus;
    // Prepares (downloading when needed) the assets of the locales; throws the first failure. A
    // cancel that the package service refuses is told to `refused`, on any thread.
    std::function<TavikServices::Async<void>(std::vector<std::string> locales, CancelRefused refused)> prepareSpeech;
    std::function<TavikServices::Async<std::vector<std::string>>()> translationLocales;
    std::function<TavikServices::Async<TavikServices::PairAvailability>(std::string source, std::string target)>
        translationAvailability;
    // Prepares one translation pair on the device; throws when it cannot.
    InstallTranslationPair preparePair;
    // Deletes an installed model; throws what the page then shows.
    std::function<TavikServices::Async<void>(TavikServices::LocalModel model)> deleteModel;
    std::function<void(const std::filesystem::path& folder)> openFolder;
    std::function<void(const std::filesystem::path& folder)> revealFolder;
};

struct ModelsPageConfirmation {
    std::string title;
    std::optional<std::string> message{};
    std::string confirmTitle; // destructive
    std::string cancelTitle;
};

class ModelsPage : public std::enable_shared_from_this<ModelsPage> {
public:
    struct Options {
        std::shared_ptr<tavik::platform::MainExecutor> main;
        tavik::platform::ClockRef wall; // the clock the hub's retry times are on
        std::shared_ptr<ModelsPageHub> hub;
        ModelsPageBindings bindings;
        ModelsPageServices services;
        DesktopLocalization text = DesktopLocalization::english();
        std::string repositoryWebBase; // the hosting service's web address, ending with "/"
    };

    static std::shared_ptr<ModelsPage> make(Options options);
    ~ModelsPage();

    // Told after every change of the page's state or of the hub's; the widget redraws.
    void setObserver(std::function<void()> changed);

    void appear();
    void disappear();
    // The preferences changed outside the page: restarts the cache or language task when their value changed.
    void settingsChanged();
    void setLocalization(DesktopLocalization text);

    // Reloads the supported locales and the states of the current recognition locales. Never fails;
    // a cancelled run, or one whose language setting changed meanwhile, keeps its states to itself.
    TavikServices::Async<void> refreshLanguageStatus();

    const ModelsPageState& state() const noexcept { return state_; }
    ModelsPageMode mode() const { return pageMode(state_); }
    const DesktopLocalization& localization() const noexcept { return text_; }

    // --- drawings ---
    std::optional<std::string> failureLine() const;
    ModelCatalogueView catalogue() const;
    std::optional<ModelDetailsView> details() const;
    DownloadsListView downloads() const;
    SpeechResourcesView speechResources() const;
    TranslationResourcesView translationResources() const;
    std::optional<ModelsPageConfirmation> deletionConfirmation() const; // while `deleting`
    std::optional<ModelsPageConfirmation> discardConfirmation() const;  // while a discard waits

    // --- catalogue ---
    void setSearch(std::string search);
    void setCategory(std::string category);
    void setInstalledOnly(bool on);
    void setCompatibleOnly(bool on);
    void openDetails(const TavikServices::LocalModel& model);
    void setShowDownloads(bool show);
    // Creates the model root with its parents and opens it; a failure becomes the page's error.
    void openStorage();
    // The folder chooser's answer: a folder becomes the settings' model folder; none changes nothing.
    void chooseCacheFolder(const std::optional<std::filesystem::path>& folder);

    // --- details ---
    void closeDetails();
    void setLocaleSearch(std::string search);
    // Runs an enabled action of the selected model; a disabled or absent one does nothing.
    void runModelAction(ModelAction action);
    void revealModel();

    // --- download jobs (rows, catalogue and details) ---
    void runJobAction(const std::string& id, JobAction action);

    // --- dialogs ---
    // Raises the deletion confirmation for the selected model (the action of the delete button).
    void requestDeletion();
    void confirmDeletion();
    void closeDeletion();
    void confirmDiscard();
    void closeDiscard();

    // --- language resources ---
    void prepareSpeech();
    void preparePair(const std::string& source);
    // Asks the preparations that run to stop (an installation the package service still asks about
    // is cancelled at the service); each ends when its installation ends: cancelled, the states
    // are read again; else as it ended (a cancel the service refused is said under its pair
    // meanwhile).
    void cancelPreparation();

private:
    explicit ModelsPage(Options options);
    void notify();
    // While a job waits to retry, the page is redrawn every second so its countdown moves.
    void scheduleCountdown();
    void stopCountdown();
    template <class Draw>
    auto draw(Draw draw) const;

    void startCacheTask();
    void startLanguageTask();
    void startTranslationTask();
    TavikServices::Async<void> runCacheTask(std::string cachePath);
    TavikServices::Async<void> runLanguageTask();
    TavikServices::Async<void> runTranslationTask(TranslationPairConfiguration configuration, std::uint64_t run);
    TavikServices::Async<void> runSpeechPreparation(std::vector<std::string> locales);
    TavikServices::Async<void> runDeletion(TavikServices::LocalModel model);
    TavikServices::Async<void> runRepair(TavikServices::LocalModel model);
    TavikServices::Async<void> runRemoval(std::string id, bool discardFiles);
    // Told on the main thread when the service refused to cancel; `pair`: the pair's source.
    CancelRefused refusalTeller(std::optional<std::string> pair);

    Options options_;
    DesktopLocalization text_;
    ModelsPageState state_;
    std::function<void()> observer_;
    bool shown_ = false;
    std::string cachePath_;   // the value the cache task last ran for
    std::string languageKey_; // the value the language task last ran for
    TavikServices::Task<void> cacheTask_;
    TavikServices::Task<void> languageTask_;
    TavikServices::Task<void> translationTask_;
    std::uint64_t translationRun_ = 0; // the run of translationTask_; an older run leaves the state alone
    TavikServices::Task<void> speechTask_;
    std::optional<tavik::platform::TimerId> countdown_;
};

} // namespace TavikDesktop
