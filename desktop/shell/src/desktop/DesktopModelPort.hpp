#pragma once

// What the desktop shell needs of the desktop model: its observable state for the message, the
// session controls it forwards, and the change handler it installs. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "preferences/AppPreferences.hpp"
#include "captions/CaptionLifetime.hpp"
#include "model/DesktopIssue.hpp"
#include "model/DesktopState.hpp"
#include "Records/EngineRecords.hpp"

namespace TavikDesktop {

class PreparationWindows;

class DesktopModelPort {
public:
    // `immediate` after a change the model made itself; `captions` when a newer engine snapshot
    // changed nothing but captions.
    enum class Change { immediate, captions };
    using ChangeHandler = std::function<void(Change)>;

    virtual ~DesktopModelPort() = default;

    virtual void setChangeHandler(ChangeHandler handler) = 0;

    virtual DesktopState state() const = 0;
    virtual std::uint64_t generation() const = 0;
    virtual std::uint64_t visibilityRevision() const = 0;
    virtual std::uint64_t previewRevision() const = 0;
    // False while quitting, true while a settings preview is active, else whether the overlay is on.
    virtual bool showsOverlay() const = 0;
    virtual bool previewActive() const = 0;
    virtual const std::optional<TavikServices::EngineSnapshot>& snapshot() const = 0;
    virtual const CaptionLifetime& lifetime() const = 0;
    virtual const AppPreferences& preferences() const = 0;
    // What the settings window shows and edits, shown by the preview.
    virtual const AppPreferences& settingsDocument() const = 0;
    virtual std::optional<std::string> captionMode() const = 0;
    virtual std::vector<std::string> sourceLabels() const = 0;
    virtual std::vector<std::string> preferredLanguages() const = 0;
    virtual std::optional<DesktopIssue> notice() const = 0;
    // The translation-language windows the model's start-up opens.
    virtual const std::shared_ptr<PreparationWindows>& preparationWindows() const = 0;

    virtual void start(bool originalOnly) = 0;
    virtual void stop(bool drain) = 0;
    virtual void requestOverlay() = 0;
    virtual void closeOverlay() = 0;
    virtual void closeSettingsDraft() = 0;
    // Ends a settings preview, keeping its draft.
    virtual void endPreview() = 0;
    // While hovered the overlay shows the browsable history; a change re-decides the visibility.
    virtual void setBrowsing(bool browsing) = 0;
    // A text selection keeps the overlay shown; a change re-decides the visibility.
    virtual void setSelectingText(bool selecting) = 0;
    // Prepares a caption benchmark's replay: `appearance` replaces the stored one when given, the
    // history limit and linger time override it unchecked, generation 1 with the one source
    // "system", the overlay requested; nothing is saved.
    virtual void configureForBenchmark(const std::optional<CaptionAppearance>& appearance, std::int64_t historyLimit,
                                       double lingerSeconds) = 0;
    // Holds back the shortcut feedback while a translation-language window is on screen.
    virtual void setShortcutFeedbackSuppressed(bool suppressed) = 0;
    // A snapshot handed in as if the engine had sent it.
    virtual void applyEngineSnapshot(TavikServices::EngineSnapshot snapshot) = 0;
    // Stops the session without draining and calls `done` on the main thread once it has ended.
    virtual void shutdown(std::function<void()> done) = 0;
};

} // namespace TavikDesktop
