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

#include "Async/Task.hpp"
#include "Http/HTTPTransport.hpp"
#include "Localization.hpp"
#include "Records/Json.hpp"
#include "UpdateFeed.hpp"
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
    };

    // How a check ended. `code` names a failure; it is also the key of its text.
    struct Outcome {
        enum class Kind { upToDate, downloaded, failed };
        Kind kind = Kind::failed;
        std::string version; // the running one when up to date, the new one when downloaded
        std::string path;    // the saved archive
        std::string code;    // "updates.connection_failed", "updates.feed_invalid", "updates.signature_invalid", "updates.save_failed"
    };

    // None unless `information` passes the release gate and names the running version.
    static std::shared_ptr<AppUpdater> make(const TavikServices::JSON& information, Environment environment);

    // False while a check runs.
    bool canCheckForUpdates() const noexcept { return canCheck_; }
    bool validateMenuItem() const noexcept { return canCheck_; }
    bool automaticallyChecksForUpdates() const noexcept { return automatic_; }
    void setAutomaticallyChecksForUpdates(bool automatic);

    // Starts a check when one may start; didFinishCheck tells how it ended.
    void checkForUpdates();
    // Ends a running check without an outcome (shut-down).
    void stop();

    // The text that tells the user how a check ended.
    static std::string message(const Outcome& outcome, const DesktopLocalization& localization);

    // Told when canCheckForUpdates or automaticallyChecksForUpdates changed.
    std::function<void()> didChange;
    std::function<void(const Outcome&)> didFinishCheck;

private:
    AppUpdater(Environment environment, std::string feed, SigningKey key, UpdateVersion current)
        : environment_(std::move(environment)), feed_(std::move(feed)), key_(key), current_(std::move(current)) {}
    static TavikServices::Async<void> check(std::shared_ptr<AppUpdater> self);
    TavikServices::Async<Outcome> run();
    Outcome save(const UpdateItem& item, const std::string& archive) const;
    void changed();

    Environment environment_;
    std::string feed_;
    SigningKey key_;
    UpdateVersion current_;
    bool canCheck_ = true;
    bool automatic_ = false;
    TavikServices::Task<void> checking_;
};

} // namespace TavikDesktop
