#pragma once

// Software updates of a release build. The updater exists only when the build information passes
// the release gate; a check then fetches the feed over https, picks the newest version above the
// running one (never an older one), downloads its archive, checks the archive's length and Ed25519
// signature against the build's public key before the file is written anywhere, and saves it for
// the user to install: nothing is installed or run here. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Async/Task.hpp"
#include "Http/HTTPTransport.hpp"
#include "localization/Localization.hpp"
#include "observation/Observation.h"
#include "Records/Json.hpp"
#include "updates/UpdateFeed.hpp"
#include "clock/Clock.h"
#include "clock/MainThread.h"
#include "settings/SettingsStore.h"

namespace TavikDesktop {

class AppUpdater : public std::enable_shared_from_this<AppUpdater> {
public:
    struct Environment {
        std::shared_ptr<tavik::platform::MainExecutor> main;
        // Keeps the automatic-check setting ("updates.automatic").
        std::shared_ptr<tavik::platform::SettingsStore> store;
        // The transport of one request, refusing a body above `maximumBytes` while it arrives.
        std::function<std::shared_ptr<TavikServices::HTTPTransport>(std::int64_t maximumBytes)> transport;
        // Where verified archives are saved.
        std::string downloadDirectory;
        // Times the automatic checks.
        tavik::platform::ClockRef clock;
    };

    // With automatic checks on: the first a minute after start(), then one a day.
    static constexpr auto firstAutomaticCheck = std::chrono::minutes(1);
    static constexpr auto automaticCheckInterval = std::chrono::hours(24);

    // How a check ended. `code` names a failure; it is also the key of its text.
    struct Outcome {
        enum class Kind { upToDate, downloaded, failed };
        Kind kind = Kind::failed;
        std::string version; // the running one when up to date, the new one when downloaded
        std::string path;    // the saved archive
        std::string code;    // "updates.connection_failed", "updates.feed_invalid", "updates.signature_invalid", "updates.save_failed"
        bool userInitiated = true; // false for an automatic check, which tells the user only of a download
    };

    // None unless `information` passes the release gate and names the running version.
    static std::shared_ptr<AppUpdater> make(const TavikServices::JSON& information, Environment environment);

    // False while a check runs.
    bool canCheckForUpdates() const noexcept { return canCheck_; }
    bool validateMenuItem() const noexcept { return canCheck_; }
    bool automaticallyChecksForUpdates() const noexcept { return automatic_; }
    void setAutomaticallyChecksForUpdates(bool automatic);

    // Starts the automatic checks (they run while the setting is on).
    void start();
    // Starts a check when one may start; didFinishCheck tells how it ended.
    void checkForUpdates();
    // Ends the automatic checks and a running check, without an outcome (shut-down).
    void stop();

    // The text that tells the user how a check ended.
    static std::string message(const Outcome& outcome, const DesktopLocalization& localization);

    // `changed` is told of every change of canCheckForUpdates or automaticallyChecksForUpdates
    // until the returned handle is released.
    using Observation = tavik::platform::Observation;
    [[nodiscard]] Observation observe(std::function<void()> changed);
    std::function<void(const Outcome&)> didFinishCheck;

private:
    AppUpdater(Environment environment, std::string feed, SigningKey key, UpdateVersion current)
        : environment_(std::move(environment)), feed_(std::move(feed)), key_(key), current_(std::move(current)) {}
    void beginCheck(bool userInitiated);
    static TavikServices::Async<void> check(std::shared_ptr<AppUpdater> self, bool userInitiated);
    static TavikServices::Async<void> automaticChecks(std::weak_ptr<AppUpdater> weak, tavik::platform::ClockRef clock);
    TavikServices::Async<Outcome> run();
    Outcome save(const UpdateItem& item, const std::string& archive) const;
    // Archives saved before, by signature: {"<hex signature>": "<version>"}.
    TavikServices::JSON savedArchives() const;
    std::optional<std::string> savedVersion(const UpdateItem& item) const;
    void rememberSaved(const UpdateItem& item) const;
    void changed();

    Environment environment_;
    std::string feed_;
    SigningKey key_;
    UpdateVersion current_;
    bool canCheck_ = true;
    bool automatic_ = false;
    TavikServices::Task<void> checking_;
    TavikServices::Task<void> automaticChecks_;
    std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

} // namespace TavikDesktop
