/*
 * Ties the desktop model to the application's message callback and to the overlay window. A model
 * change enters refresh, which updates language, window frame and visibility before publish sends
 * one encoded message. A new visibility revision leaves the overlay on screen but transparent
 * until present is called with that same revision. Frames set here are kept apart from the user's
 * moves, because only the latter are stored. Deferred work holds a weak pointer and checks it
 * first, so it may run after the desktop is gone.
 */
#include "desktop/Desktop.hpp"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <utility>

#include "captions/DesktopMessage.hpp"
#include "common/InterfaceFont.hpp"
#include "settings/CaptionPreviewLink.hpp"
#include "overlay/SavedPosition.hpp"
#include "environment/ProcessEnvironment.h"
#include "run/PreparationWindows.hpp"

namespace TavikDesktop {

namespace {

// Reads the palette anew at each call, so a refresh after a palette change is enough to send the
// new colours. With no application object there is no palette, and a fixed pair is returned.
DesktopSelectionColors selectionColors() {
    if (!qGuiApp) return {DesktopSelectionColors::pack(0.7, 0.84, 1, 1), DesktopSelectionColors::pack(0, 0, 0, 1)};
    const QPalette palette = QGuiApplication::palette();
    auto pack = [](const QColor& c) { return DesktopSelectionColors::pack(c.redF(), c.greenF(), c.blueF(), c.alphaF()); };
    return {pack(palette.color(QPalette::Highlight)), pack(palette.color(QPalette::HighlightedText))};
}

// The application's own events the desktop follows: a changed palette brings new selection colours.
class ApplicationWatch final : public QObject {
public:
    explicit ApplicationWatch(std::weak_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}
    // A filter on the application object sees the events of its other objects too, hence the
    // comparison with qGuiApp. Returning false lets the event travel on to its normal handling.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qGuiApp && event->type() == QEvent::ApplicationPaletteChange)
            if (auto desktop = desktop_.lock()) desktop->refresh(false);
        return false;
    }

private:
    std::weak_ptr<Desktop> desktop_;
};

} // namespace

// weak_from_this cannot work before the shared pointer exists, so the pointer handling gets a
// plain reference to this object as its host, and the connections needing a weak pointer wait for
// bootstrap and attach.
Desktop::Desktop(std::shared_ptr<DesktopModelPort> model, std::shared_ptr<tavik::platform::MainExecutor> main,
                 std::shared_ptr<tavik::platform::SettingsStore> store, tavik::platform::ClockRef uptime)
    : model_(std::move(model)), main_(std::move(main)), store_(std::move(store)), uptime_(uptime), positionSave_(uptime, main_) {
    pointer_ = std::make_shared<OverlayPointer>(static_cast<OverlayPointer::Host&>(*this), main_);
    publication_ = std::make_shared<CaptionPublication>([main = main_](CaptionPublication::Block block) {
        main->post([block = std::move(block)] { block(); });
    });
}

Desktop::~Desktop() = default;

// A fixed localization wins over everything. Otherwise the model's language list is used, and the
// process environment's only when that list is empty; the app language from the preferences goes
// in along with either.
DesktopLocalization Desktop::localization() const {
    if (fixedLocalization_) return *fixedLocalization_;
    auto languages = model_->preferredLanguages();
    if (languages.empty()) languages = preferredLanguages(tavik::platform::processEnvironment());
    return makeLocalization(model_->preferences().appLanguage, languages);
}

void Desktop::bootstrap(tavik_desktop_message_callback message, tavik_desktop_selection_callback selection) {
    // Without a message callback nothing could be published: nothing starts, and a later bootstrap
    // with one starts everything once.
    if (callback_ || !message) return;
    // Set before anything else is started: it makes booted() true and turns a repeated bootstrap
    // into a no-op.
    callback_ = message;
    selectionCallback_ = selection;
    std::weak_ptr<Desktop> weak = weak_from_this();
    // The next message asks the application to open and attach its preview window.
    previewRequestHook() = [weak] {
        // The flag stays set once raised, so later messages repeat the request and further calls
        // of the hook do nothing.
        auto desktop = weak.lock();
        if (!desktop || desktop->previewRequested_) return;
        desktop->previewRequested_ = true;
        desktop->refresh(false);
    };
    // A captions change takes the coalesced path through refresh; other changes are published at
    // once.
    model_->setChangeHandler([weak](DesktopModelPort::Change change) {
        if (auto desktop = weak.lock()) desktop->refresh(change == DesktopModelPort::Change::captions);
    });
    // Turns a member function into a callable that holds the desktop weakly, so the companions can
    // keep it without prolonging the desktop's life.
    auto action = [weak](void (Desktop::*method)()) {
        return [weak, method] {
            if (auto desktop = weak.lock()) (desktop.get()->*method)();
        };
    };
    DesktopCompanions::Actions actions{.openSettings = action(&Desktop::openSettings),
                                       .chooseApplication = {},
                                       .resetPosition = action(&Desktop::resetPosition),
                                       .quit = action(&Desktop::shutdown)};
    // Runs before the first refresh below, which already calls into the companions.
    companions_->startUp(actions, localization(), benchmark_ != nullptr);
    // While a translation-language window is on screen, the shortcut feedback waits.
    preparationWatch_ = model_->preparationWindows()->observe([weak](int visible) {
        if (auto desktop = weak.lock()) desktop->model_->setShortcutFeedbackSuppressed(visible > 0);
    });
    if (qGuiApp) {
        // One object serves as event filter and as context of the connection below, so destroying
        // it ends both.
        activationWatch_ = std::make_unique<ApplicationWatch>(weak);
        qGuiApp->installEventFilter(activationWatch_.get());
        QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, activationWatch_.get(),
                         [weak](Qt::ApplicationState state) {
                             auto desktop = weak.lock();
                             if (!desktop) return;
                             // Settings come forward only on activation, while the cursor is
                             // updated on every state change, including loss of activation.
                             if (state == Qt::ApplicationActive) desktop->activateSettings();
                             desktop->pointer_->updateCursor();
                         });
    }
    refresh(false);
}

void Desktop::attach(QWindow* window) {
    // Drops the connections to the previous window before the overlay is replaced, so its late
    // signals no longer reach the desktop.
    windowWatch_.reset();
    pointer_->watch(window);
    overlay_.emplace(window);
    placed_ = false;
    // Forgetting the revision makes the next visibilityStep treat the current one as new, so a
    // freshly attached window goes through the hidden-then-present sequence as well.
    lastVisibilityRevision_.reset();
    if (!window) return;
    // Transparent and without an input region until the model wants it shown and present reveals
    // it.
    overlay_->setOpacity(0);
    overlay_->setInputRegion({}, false);
    windowWatch_ = std::make_unique<QObject>();
    std::weak_ptr<Desktop> weak = weak_from_this();
    // Position and size signals share this handler, so resizing leads to a save just as moving
    // does.
    auto moved = [weak] {
        if (auto desktop = weak.lock()) desktop->windowMoved();
    };
    for (auto signal : {&QWindow::xChanged, &QWindow::yChanged, &QWindow::widthChanged, &QWindow::heightChanged})
        QObject::connect(window, signal, windowWatch_.get(), moved);
    QObject::connect(window, &QWindow::activeChanged, windowWatch_.get(), [weak] {
        if (auto desktop = weak.lock()) desktop->pointer_->activationChanged();
    });
    watchScreens();
    placeOverlay();
}

void Desktop::attachPreview(QWindow* window) {
    preview_.emplace(window);
    previewWindow() = window;
    if (!window) return;
    // Shown only by the settings window's preview anchor, over its page; never takes the mouse.
    window->setFlags(window->flags() | Qt::FramelessWindowHint | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    window->hide();
    // Posted, so the hook runs in a later turn of the main thread; whether one is set is looked up
    // only then.
    main_->post([] {
        if (previewPlacementHook()) previewPlacementHook()();
    });
}

// Needs an attached overlay. The flag stops position saves caused by signals that arrive during
// the call, and the remembered frame lets windowMoved recognise those that arrive later. The frame
// is read back rather than copied from the argument, because the window may have settled on a
// different one.
void Desktop::setOverlayFrame(const ScreenRect& frame) {
    settingFrame_ = true;
    overlay_->setFrame(frame);
    settingFrame_ = false;
    desktopFrame_ = overlay_->frame();
}

void Desktop::setMinimumSize(OverlaySize minimum) {
    // Rounded up so the whole-pixel minimum is never below the requested one: 320.2 becomes 321.
    if (overlay_ && overlay_->window())
        overlay_->window()->setMinimumSize(QSize(int(std::ceil(minimum.width)), int(std::ceil(minimum.height))));
}

OverlaySize Desktop::minimumSize() const {
    if (!overlay_ || !overlay_->window()) return {};
    const QSize minimum = overlay_->window()->minimumSize();
    return {double(minimum.width()), double(minimum.height())};
}

// Does nothing in a benchmark, whose frames come through benchmarkFrame. If there is no work area,
// placed_ stays as it was, and visibilityStep tries again at the next new revision while it is
// false.
void Desktop::placeOverlay() {
    if (benchmark_ || !overlay_ || !overlay_->exists()) return;
    // A save still pending would store a frame that is about to be replaced.
    positionSave_.cancel();
    std::optional<SavedPosition> saved;
    try {
        if (auto bytes = store_->data(savedPositionKey)) saved = decodeSavedPosition(*bytes);
    } catch (const std::exception&) {
        // Unreadable (a folder, a pipe, a link loop in its place): the default place.
    }
    const auto screen = OverlayWindow::workArea(saved ? std::optional(saved->display) : std::nullopt);
    if (!screen) return;
    const ScreenRect& visible = screen->second;
    const auto& appearance = model_->preferences().appearance;
    const auto minimum = overlayMinimumSize(appearance, model_->captionMode(), model_->sourceLabels().size());
    // Capped at the work area, so a small screen does not get a minimum larger than itself.
    setMinimumSize({std::min(visible.width, minimum.width), std::min(visible.height, minimum.height)});
    ScreenRect proposed;
    if (saved) {
        // Left and bottom are stored as fractions of the work area, the size as absolute values.
        // With a work area starting at x 100 and 1600 wide, a stored left of 0.25 gives x = 100 +
        // 0.25 * 1600 = 500.
        proposed = {visible.x + saved->left * visible.width, visible.y + saved->bottom * visible.height, saved->width, saved->height};
    } else {
        const auto lanes = model_->preferences().configuration.sourceLabels().size();
        proposed = defaultOverlayFrame(visible, overlayDefaultSize(appearance, model_->captionMode(), lanes));
    }
    setOverlayFrame(fitFrame(proposed, visible, minimumSize()));
    placed_ = true;
}

// Unlike placeOverlay it starts from the current frame on the current screen and does not read the
// store, so a move not yet saved survives.
void Desktop::refitOverlay() {
    if (!overlay_ || !overlay_->exists()) return;
    const auto screen = overlay_->screenWorkArea();
    if (!screen) return;
    const ScreenRect& visible = screen->second;
    const auto minimum = overlayMinimumSize(model_->preferences().appearance, model_->captionMode(), model_->sourceLabels().size());
    setMinimumSize({std::min(visible.width, minimum.width), std::min(visible.height, minimum.height)});
    setOverlayFrame(fitFrame(overlay_->frame(), visible, minimumSize()));
}

// Refits only when the layout key differs from the last one, so caption updates do not touch the
// window. During a preview the key is left alone, and a layout changed meanwhile is noticed
// afterwards.
void Desktop::layoutRefit() {
    if (model_->previewActive()) return;
    auto key = overlayLayoutKey(model_->preferences().appearance, model_->captionMode(), model_->sourceLabels().size());
    if (key == lastLayout_) return;
    lastLayout_ = std::move(key);
    refitOverlay();
}

// Called on every refresh. While a preview is active it sizes the overlay for the draft settings;
// once it ends, or no work area is found, it restores what was remembered.
void Desktop::previewFit() {
    if (!overlay_ || !overlay_->exists()) return;
    const auto screen = overlay_->screenWorkArea();
    if (model_->previewActive() && screen) {
        const AppPreferences& draft = model_->settingsDocument();
        // Taken only on the first pass of a preview; later passes would record the preview's own
        // frame.
        if (!previewFrame_) {
            previewFrame_ = overlay_->frame();
            previewMinimum_ = minimumSize();
        }
        const ScreenRect& visible = screen->second;
        const auto minimum = overlayPreviewMinimumSize(draft.appearance, draft.configuration.sourceLabels().size());
        setMinimumSize({std::min(visible.width, minimum.width), std::min(visible.height, minimum.height)});
        // Fitted from the original frame, not the current one, so repeated draft changes do not
        // add up.
        setOverlayFrame(fitFrame(*previewFrame_, visible, minimumSize()));
        return;
    }
    if (!previewFrame_) return;
    // Back to exactly the frame from before the preview; nothing of it is saved.
    if (previewMinimum_) setMinimumSize(*previewMinimum_);
    // Follows the old minimum size, because a larger preview minimum could keep the window from
    // shrinking back. previewFrame_ is cleared only afterwards, since its presence blocks position
    // saves.
    setOverlayFrame(*previewFrame_);
    previewFrame_.reset();
    previewMinimum_.reset();
}

void Desktop::watchScreens() {
    // Replacing the context object disconnects the earlier screen signals, so attaching again does
    // not place the overlay twice per change.
    screenWatch_ = std::make_unique<QObject>();
    if (!qGuiApp) return;
    std::weak_ptr<Desktop> weak = weak_from_this();
    auto place = [weak] {
        if (auto desktop = weak.lock()) desktop->placeOverlay();
    };
    // The plain this is fine here: the connections that hold this function end with screenWatch_,
    // which the desktop owns.
    auto watch = [this, place](QScreen* screen) {
        QObject::connect(screen, &QScreen::availableGeometryChanged, screenWatch_.get(), place);
        QObject::connect(screen, &QScreen::geometryChanged, screenWatch_.get(), place);
    };
    for (auto* screen : QGuiApplication::screens()) watch(screen);
    // A new screen has to be watched itself, as the loop above covered only those present at the
    // time.
    QObject::connect(qGuiApp, &QGuiApplication::screenAdded, screenWatch_.get(), [watch, place](QScreen* screen) {
        watch(screen);
        place();
    });
    QObject::connect(qGuiApp, &QGuiApplication::screenRemoved, screenWatch_.get(), place);
    QObject::connect(qGuiApp, &QGuiApplication::primaryScreenChanged, screenWatch_.get(), place);
}

void Desktop::resetPosition() {
    try {
        // Comes before placeOverlay, which reads the stored position again.
        store_->remove(savedPositionKey);
    } catch (const std::exception&) {
        // The old position stays stored; the overlay still moves to the default place.
    }
    placeOverlay();
    model_->requestOverlay();
}

void Desktop::windowMoved() {
    // The window system reports the desktop's own frame changes later: they are no move.
    if (!overlay_ || (desktopFrame_ && overlay_->frame() == *desktopFrame_)) return;
    schedulePositionSave();
}

// Nothing is saved for frames set by the desktop, a preview or a benchmark. A new call replaces
// the pending save, so a drag writes once after it pauses: moves at 10.00 and 10.10 seconds lead
// to one save at 10.25.
void Desktop::schedulePositionSave() {
    if (benchmark_ || settingFrame_ || model_->previewActive() || previewFrame_ || !overlay_) return;
    std::weak_ptr<Desktop> weak = weak_from_this();
    positionSave_.reschedule(uptime_->now().seconds() + 0.15, [weak] {
        if (auto desktop = weak.lock()) desktop->savePosition();
    });
}

void Desktop::savePosition() {
    // Checked again because a preview may have started or the window may have gone since the save
    // was scheduled, and the pointer handling can call this directly.
    if (benchmark_ || settingFrame_ || model_->previewActive() || previewFrame_ || !overlay_ || !overlay_->exists()) return;
    const auto screen = overlay_->screenWorkArea();
    // The sizes are divisors below, so an empty work area must not get through.
    if (!screen || screen->second.width <= 0 || screen->second.height <= 0) return;
    const ScreenRect& visible = screen->second;
    const ScreenRect frame = overlay_->frame();
    // The inverse of the computation in placeOverlay: x 500 in a work area starting at 100 and
    // 1600 wide is stored as (500 - 100) / 1600 = 0.25.
    const SavedPosition position{screen->first, (frame.x - visible.x) / visible.width, (frame.y - visible.y) / visible.height,
                                 frame.width, frame.height};
    try {
        store_->set(savedPositionKey, encodeSavedPosition(position));
    } catch (const std::exception&) {
        // Not stored: the next move tries again.
    }
}

// previewFit runs before layoutRefit so that a finished preview is back at its old frame before
// the normal layout is applied to it. The publish comes last and therefore reports the state these
// steps left behind.
void Desktop::refresh(bool captionsOnly) {
    const auto current = localization();
    // Nothing is remembered at first, so the first refresh counts as a change and applies the
    // font.
    const bool localizationChanged = lastLocalization_ != current.identifier;
    if (localizationChanged) {
        lastLocalization_ = current.identifier;
        applyInterfaceFont(current);
        if (overlay_ && overlay_->window()) overlay_->window()->setTitle(QString::fromStdString(localizedText("captions.window", current)));
    }
    companions_->refresh(current, localizationChanged);
    previewFit();
    visibilityStep();
    layoutRefit();
    if (captionsOnly) {
        std::weak_ptr<Desktop> weak = weak_from_this();
        publication_->schedule([weak] {
            if (auto desktop = weak.lock()) desktop->publish();
        });
        return;
    }
    // This publish already carries the current captions, so a coalesced one still waiting is no
    // longer needed.
    publication_->invalidate();
    publish();
}

// Tries at most twice: first with full false, then, if the application does not answer 1, with
// full true. Only an accepted candidate is recorded in the transport, so after two refusals the
// next publication still builds on the last accepted state.
void Desktop::publish() {
    const double startedAt = benchmark_ ? benchmark_->now() : 0;
    std::optional<std::vector<Caption>> captions;
    std::optional<std::string> target;
    // Without a snapshot the captions stay unset, which differs from a snapshot with no captions
    // to show.
    if (const auto& snapshot = model_->snapshot()) {
        captions = model_->lifetime().captionsToShow();
        target = snapshot->target;
    }
    const auto& preferences = model_->preferences();
    const bool speakers = showsSpeakers(preferences, captions.value_or(std::vector<Caption>{}));
    const auto current = localization();
    for (const bool full : {false, true}) {
        auto candidate = transport_.candidate(model_->generation(), captions, target, speakers, full);
        DesktopMessage message{.generation = model_->generation(),
                               .uiText = DesktopUIText(current),
                               .appearance = DesktopAppearance::from(preferences.appearance, model_->captionMode()),
                               .diarization = speakers,
                               .interacting = pointer_->dragging(),
                               .hovered = pointer_->hovered(),
                               .selectionColors = selectionColors(),
                               .visible = model_->showsOverlay(),
                               .visibilityRevision = currentRevision(),
                               .sourceLabels = model_->sourceLabels(),
                               .preview = DesktopPreview::from(model_->settingsDocument(), current),
                               .previewActive = model_->previewActive(),
                               .previewRequested = previewRequested_,
                               .quit = finished_};
        message.snapshot = candidate.delta;
        std::string encoded;
        try {
            encoded = encodeDesktopMessage(message);
        } catch (const std::exception&) {
            return; // a non-finite number: nothing is sent; the next publication tries again
        }
        // Cleared after the quit message, so a publication running later ends here.
        if (!callback_) return;
        // The bytes belong to a local string: the application must copy what it wants to keep
        // beyond the call.
        const auto answer = callback_(reinterpret_cast<const std::uint8_t*>(encoded.data()),
                                      static_cast<std::intptr_t>(encoded.size()));
        if (benchmark_) benchmark_->recordPublish(encoded.size(), startedAt);
        if (answer == 1) {
            transport_.accept(candidate);
            return;
        }
    }
}

// Applies the model's visibility to the window. If the revision is unchanged and the overlay
// shows, its opacity and stacking are left alone, so ordinary caption updates do not make it
// flicker.
void Desktop::visibilityStep() {
    const auto revision = currentRevision();
    const bool shows = model_->showsOverlay();
    const bool newRevision = !lastVisibilityRevision_ || *lastVisibilityRevision_ != revision;
    if (newRevision || !shows || model_->previewActive()) pointer_->reset();
    pointer_->updateHover(false);
    if (overlay_ && overlay_->exists()) {
        if (shows && newRevision) {
            if (!placed_) placeOverlay();
            // Made transparent before it is raised, so content drawn for an earlier revision does
            // not appear; present turns it opaque again.
            overlay_->setOpacity(0);
            overlay_->orderFront();
        } else if (!shows) {
            overlay_->orderOut();
            overlay_->setOpacity(0);
        }
        pointer_->applyInputRegion();
    }
    pointer_->setPolling(interactive() && !finished_);
    // Stored last, because newRevision above compares against the previous step's value.
    lastVisibilityRevision_ = revision;
}

// Called with the revision the application has drawn. A stale revision or an overlay already
// revealed is ignored.
void Desktop::present(std::uint64_t revision) {
    if (model_->state() == DesktopState::quitting || !model_->showsOverlay() || revision != currentRevision()) return;
    if (!overlay_ || !overlay_->exists() || overlay_->opacity() != 0) return;
    std::weak_ptr<Desktop> weak = weak_from_this();
    // The state can change before the posted block runs, so the conditions are tested again. If
    // revision 7 was drawn and the model has moved on to 8, the block does nothing and the overlay
    // waits for a call with 8.
    main_->post([weak, revision] {
        auto desktop = weak.lock();
        if (!desktop || desktop->finished_ || !desktop->model_->showsOverlay()) return;
        if (revision != desktop->currentRevision() || desktop->model_->state() == DesktopState::quitting) return;
        if (!desktop->overlay_ || !desktop->overlay_->exists()) return;
        desktop->overlay_->setOpacity(1);
        desktop->pointer_->updateHover(true);
    });
}

void Desktop::openSettings() {
    if (shuttingDown_) return;
    companions_->openSettings();
}

void Desktop::activateSettings() {
    // A selection keeps the keyboard in the overlay.
    if (pointer_->selecting()) return;
    companions_->activateSettings();
}

void Desktop::closeOverlay() {
    // The model reports the change, which refreshes and publishes. During a settings preview the
    // close control ends the preview only.
    if (model_->previewActive()) {
        model_->endPreview();
        return;
    }
    model_->closeOverlay();
    pointer_->abandonDrag();
}

// Runs once. Shortcuts stop first so they start nothing new, the benchmark report is written while
// the window state can still be read, and the rest waits until the model reports that it has
// stopped.
void Desktop::shutdown() {
    if (shuttingDown_) return;
    shuttingDown_ = true;
    companions_->stopShortcuts();
    if (benchmark_) benchmark_->writeReport(windowState());
    model_->closeSettingsDraft();
    std::weak_ptr<Desktop> weak = weak_from_this();
    model_->shutdown([weak] {
        auto desktop = weak.lock();
        if (!desktop) return;
        desktop->preparationWatch_.release();
        desktop->pointer_->abandonDrag();
        desktop->positionSave_.cancel();
        desktop->companions_->removeStatusItem();
        // Set before the refresh, so that message carries quit. The refresh must be the immediate
        // kind: a scheduled one would find the callback already cleared.
        desktop->finished_ = true;
        desktop->refresh(false);
        desktop->callback_ = nullptr;
    });
}

} // namespace TavikDesktop

namespace TavikDesktop {

// Empty when no window is attached; the benchmark report is then written without a window state.
std::optional<CaptionBenchmark::WindowState> Desktop::windowState() const {
    if (!overlay_ || !overlay_->window()) return std::nullopt;
    QWindow* window = overlay_->window();
    CaptionBenchmark::WindowState state;
    state.visible = window->isVisible();
    state.alpha = window->opacity();
    // The visible bit of an occlusion state: the window is exposed on screen.
    state.occlusion = window->isExposed() ? 2 : 0;
    state.key = QGuiApplication::focusWindow() == window;
    // Rounded to the nearest whole rate, so 59.94 Hz is reported as 60; 0 means the window has no
    // screen.
    state.screenMaxFps = window->screen() ? std::lround(window->screen()->refreshRate()) : 0;
    return state;
}

void Desktop::benchmarkStart() {
    if (benchmark_) benchmark_->start(model_);
}

// A width or height that is not positive leaves the frame alone and changes only the hover. The
// forced hover is stored first because updateHover runs at the end with it in place.
void Desktop::benchmarkFrame(double x, double y, double width, double height, bool hovered) {
    if (!benchmark_) return;
    benchmark_->forcedHover = hovered;
    if (width > 0 && height > 0 && overlay_ && overlay_->exists()) {
        const ScreenRect frame{x, y, width, height};
        if (overlay_->frame() != frame) setOverlayFrame(frame);
    }
    pointer_->updateHover(true);
}

void Desktop::benchmarkVisibility(bool visible) {
    if (!benchmark_) return;
    // The model reports the change, which refreshes and publishes.
    if (visible) {
        model_->requestOverlay();
    } else {
        model_->closeOverlay();
    }
}

} // namespace TavikDesktop
