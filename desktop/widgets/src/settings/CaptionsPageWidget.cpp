/*
 * Builds the captions page and keeps a separate top-level preview window aligned with an area
 * inside it. Events that move or reveal the area post one placement; `place()` gathers the
 * geometry in `scene()`, lets `CaptionPreviewPlacement` decide, and then hides, requests or
 * positions the window. The controls write through `SettingsView::edit()`, and a `PageRefresh`
 * object runs their refreshers whenever the bridge reports a change. Refreshers must set values
 * silently, or showing a setting would write it again. Callbacks hold the view weakly and do
 * nothing once it is gone.
 */
#include "settings/CaptionsPageWidget.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

#include "settings/CaptionPreviewLink.hpp"
#include "settings/CaptionsPage.hpp"
#include "model/DesktopModel.hpp"
#include "settings/NumericPresetWidget.hpp"
#include "settings/PreviewHoldButton.hpp"
#include "settings/SettingsBlockWidgets.hpp"
#include "settings/SettingsChoiceButton.hpp"
#include "settings/SettingsWindow.hpp"
#include "settings/UnconstrainedFrame.hpp"
#include "common/WidgetText.hpp"
#include "clock/Clock.h"

namespace TavikDesktop {
namespace {

// The corner is mapped to global coordinates and the size kept, so rectangles from different
// widgets and from the preview window can be compared.
PreviewRect screenRect(const QWidget* widget, const QRect& local) {
    const QPoint origin = widget->mapToGlobal(local.topLeft());
    return {double(origin.x()), double(origin.y()), double(local.width()), double(local.height())};
}

// Rounds to the nearest whole number instead of cutting off: an x of 10.6 becomes 11.
QRect qtRect(const PreviewRect& rect) {
    return QRect(int(std::lround(rect.x)), int(std::lround(rect.y)), int(std::lround(rect.width)),
                 int(std::lround(rect.height)));
}

} // namespace

// The area constructed last, which owns the placement hook. The pointer turns null by itself when
// that area is destroyed.
QPointer<CaptionPreviewArea>& CaptionPreviewArea::current() {
    static QPointer<CaptionPreviewArea> area;
    return area;
}

CaptionPreviewArea::CaptionPreviewArea(QWidget* parent) : QWidget(parent) {
    setFixedHeight(int(CaptionsPage::previewHeight));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Takes over from an earlier page's area, which may still exist while pages are exchanged; its
    // destructor then sees that it is no longer current.
    current() = this;
    QPointer<CaptionPreviewArea> self = this;
    // The desktop calls this once a preview window is attached, and the window after a resize.
    previewPlacementHook() = [self] {
        if (self) self->place();
    };
}

CaptionPreviewArea::~CaptionPreviewArea() {
    if (current() != this) return; // another page's area took over: leave the window alone
    current() = nullptr;
    previewPlacementHook() = nullptr;
    // The preview window is not owned here and may live on, so the mask and the transient parent
    // that `place()` gave it are taken off after hiding it.
    if (QWindow* window = previewWindow()) {
        window->hide();
        window->setMask(QRegion());
        window->setTransientParent(nullptr);
    }
}

void CaptionPreviewArea::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), QColor(CaptionsPage::previewRed, CaptionsPage::previewGreen, CaptionsPage::previewBlue));
}

void CaptionPreviewArea::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    schedulePlacement();
}

void CaptionPreviewArea::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    schedulePlacement();
}

void CaptionPreviewArea::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Scrolling and the window's own moves and state changes move the area on screen.
    window()->installEventFilter(this);
    // Show events recur, and the unique connection keeps them from adding a further slot call per
    // scroll step. Installing the event filter again is harmless too, as Qt keeps one entry per
    // filter object. In a window of another type there is no scroll bar to follow.
    if (auto* settings = qobject_cast<SettingsWindow*>(window()))
        connect(settings->scrollArea()->verticalScrollBar(), &QScrollBar::valueChanged, this,
                &CaptionPreviewArea::schedulePlacement, Qt::UniqueConnection);
    schedulePlacement();
}

// Watches the top-level window without consuming its events. Changes of position or state only
// post a placement, while Hide and Close hide the preview directly, since it is a window of its
// own and not a child that would vanish along with this one.
bool CaptionPreviewArea::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::WindowStateChange:
    case QEvent::Show:
    case QEvent::WindowActivate: schedulePlacement(); break;
    case QEvent::Hide:
    case QEvent::Close:
        if (QWindow* window = previewWindow()) window->hide();
        break;
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

// Merges a burst of events, such as a move and a resize from one layout pass, into a single
// `place()` once control returns to the event loop. With `this` as the timer's context, the call
// is dropped if the area is destroyed first.
void CaptionPreviewArea::schedulePlacement() {
    if (placementPosted_) return;
    placementPosted_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before placing, so that an event caused by the placement itself can post another
        // one.
        placementPosted_ = false;
        place();
    });
}

// Collects what the placement decision needs, with all rectangles in global coordinates. In a
// `SettingsWindow` the viewport and content come from its scroll area and the page from its
// navigation; in another window both rectangles are the whole window and the page counts as
// captions.
CaptionPreviewScene CaptionPreviewArea::scene() const {
    CaptionPreviewScene scene;
    const QWidget* window = this->window();
    // Qt reports a minimized window as visible, hence the separate test.
    scene.windowVisible = window->isVisible() && !window->isMinimized() && isVisible();
    scene.page = SettingsPage::captions;
    scene.anchor = screenRect(this, rect());
    scene.content = screenRect(window, window->rect());
    if (auto* settings = qobject_cast<const SettingsWindow*>(window)) {
        scene.transitioning = settings->navigation().isTransitioning();
        scene.page = settings->navigation().page();
        const QWidget* viewport = settings->scrollArea()->viewport();
        scene.viewport = screenRect(viewport, viewport->rect());
        scene.content = screenRect(settings->scrollArea(), settings->scrollArea()->rect());
    } else {
        scene.viewport = scene.content;
    }
    // The active hold button may belong to another window; `holdButton` is then left as it was
    // initialised, and so it is for a hidden button.
    if (PreviewHoldButton* button = PreviewHoldButton::active(); button && button->isVisible() && button->window() == window)
        scene.holdButton = screenRect(button, button->rect());
    scene.previewAttached = previewWindow() != nullptr;
    return scene;
}

// Applies the decision for the scene of this moment. A request ends the call without placing
// anything: the desktop attaches a window and comes back through `previewPlacementHook()`, which
// runs this method again. It can be called repeatedly, since geometry, parent and visibility are
// changed only where they differ.
void CaptionPreviewArea::place() {
    placement_ = CaptionPreviewPlacement::place(scene());
    QWindow* preview = previewWindow();
    switch (placement_.kind) {
    case CaptionPreviewPlacement::Kind::hide:
        if (preview) preview->hide();
        return;
    case CaptionPreviewPlacement::Kind::request:
        if (previewRequestHook()) previewRequestHook()();
        return;
    case CaptionPreviewPlacement::Kind::show: break;
    }
    // From here `preview` is used without a null test, so the decision may be `show` only for a
    // scene with `previewAttached` set.
    installUnconstrainedFrame(reinterpret_cast<SettingsWindowId>(preview));
    // The preview lies over the page, so mouse input has to pass through it to the widgets below.
    preview->setFlag(Qt::WindowTransparentForInput, true);
    const QRect frame = qtRect(placement_.frame);
    if (preview->geometry() != frame) preview->setGeometry(frame);
    // The mask is in the preview window's own coordinates: the visible part, less the button's hole.
    QRegion mask(qtRect(placement_.visible).translated(-frame.topLeft()));
    // With the frame's corner at (100, 200), a hole at (700, 210) is cut at (600, 10) of the
    // preview window, and the button beneath shows through.
    if (placement_.hole) mask -= QRegion(qtRect(*placement_.hole).translated(-frame.topLeft()));
    preview->setMask(mask);
    // The transient parent keeps the preview above the settings window. `windowHandle()` is null
    // until that window has a native counterpart, and the link is then left to a later placement.
    if (QWindow* settings = window()->windowHandle(); settings && preview->transientParent() != settings)
        preview->setTransientParent(settings);
    if (!preview->isVisible()) preview->show();
}

namespace {

// The rows read their values again on each change of the view; nothing is written back then.
class PageRefresh : public QObject {
public:
    // As a child of the page it is destroyed with it, which also ends the connection to the
    // bridge.
    PageRefresh(SettingsViewBridge& bridge, QObject* parent) : QObject(parent) {
        connect(&bridge, &SettingsViewBridge::changed, this, [this] {
            for (const auto& refresh : refreshers) refresh();
        });
    }
    // Runs the refresher once straight away, so a control shows the current setting before the
    // first change is reported.
    void add(std::function<void()> refresh) {
        refresh();
        refreshers.push_back(std::move(refresh));
    }
    std::vector<std::function<void()>> refreshers;
};

// Makes a button for a setting stored as text or converted to text by `read` and `write`. Both
// closures lock the view on each use: once it is gone, reading gives an empty string and a choice
// is dropped.
SettingsChoiceButton* choiceButton(SettingsView& view, const QString& title, std::vector<SettingsChoice> choices,
                                   std::function<std::string(const AppPreferences&)> read,
                                   std::function<void(AppPreferences&, const std::string&)> write) {
    std::weak_ptr<SettingsView> weak = view.weak_from_this();
    SettingsChoicePicker picker{title.toStdString(),
                                [weak, read] {
                                    auto view = weak.lock();
                                    return view ? read(view->settings()) : std::string();
                                },
                                [weak, write](const std::string& value) {
                                    if (auto view = weak.lock()) view->edit([&](AppPreferences& p) { write(p, value); });
                                },
                                std::move(choices)};
    auto* button = new SettingsChoiceButton(view.main(), std::move(picker), view.pickerWidth());
    return button;
}

} // namespace

// The view must be owned by a `shared_ptr`, because the callbacks take their weak reference from
// `weak_from_this()`; otherwise that reference is empty and the controls have no effect. The
// labels set here are translated once, during the build, and the refreshers do not translate them
// again.
QWidget* buildCaptionsPage(SettingsViewBridge& bridge) {
    SettingsView& view = bridge.view();
    const DesktopLocalization text = view.localization();
    auto tr = [&](std::string_view key) { return localizedQtText(key, text); };
    auto* page = new QWidget;
    auto* refresh = new PageRefresh(bridge, page);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(int(CaptionsPage::blockSpacing));

    // The preview, with the hold button over its top trailing corner.
    auto* preview = new CaptionPreviewArea(page);
    auto schedule = ShortcutFeedback::scheduler(view.main(), tavik::platform::Clock::continuous());
    // A child of the preview area, so the preview window covers it and `place()` has to leave the
    // hole for it.
    auto* hold = new PreviewHoldButton(schedule, text, preview);
    hold->setFixedSize(int(CaptionsPage::holdButtonWidth(text)), int(CaptionsPage::holdButtonHeight));
    std::weak_ptr<SettingsView> weak = view.weak_from_this();
    hold->begin = [weak] {
        if (auto view = weak.lock()) view->beginPreview();
    };
    hold->end = [weak] {
        if (auto view = weak.lock()) view->endPreview();
    };
    auto* previewLayout = new QHBoxLayout(preview);
    const int inset = int(CaptionsPage::holdButtonInset);
    previewLayout->setContentsMargins(inset, inset, inset, inset);
    // The stretch takes up the free width and pushes the button to the trailing edge.
    previewLayout->addStretch(1);
    previewLayout->addWidget(hold, 0, Qt::AlignTop);
    layout->addWidget(preview);

    // Restore, at the end of the appearance group's title line: the page fits a 720-point screen.
    // A push button keeps room for its menu's arrow beside the text (a tool button draws it over the text).
    auto* restore = new QPushButton;
    restore->setObjectName(QStringLiteral("restoreDefaults"));
    restore->setText(tr("action.restore_defaults"));
    auto* menu = new QMenu(restore);
    QObject::connect(menu->addAction(tr("settings.reset_fonts")), &QAction::triggered, restore, [weak] {
        if (auto view = weak.lock()) CaptionsPage::resetFonts(*view);
    });
    QObject::connect(menu->addAction(tr("captions.reset_display")), &QAction::triggered, restore, [weak] {
        if (auto view = weak.lock()) CaptionsPage::resetDisplay(*view);
    });
    menu->addSeparator();
    QObject::connect(menu->addAction(tr("overlay.reset")), &QAction::triggered, restore, [weak] {
        if (auto view = weak.lock()) CaptionsPage::resetOverlay(*view);
    });
    restore->setMenu(menu);

    // Appearance.
    auto* appearance = new SettingsGroup(tr("settings.caption_appearance"), CaptionsPage::groupPadding, restore);
    auto* mode = choiceButton(view, tr("captions.content"), CaptionsPage::modeChoices(text),
                              [](const AppPreferences& p) { return p.appearance.mode; },
                              [](AppPreferences& p, const std::string& v) { p.appearance.mode = v; });
    appearance->addRow(settingRow(tr("captions.content"), mode));
    // Builds both size rows. `original` is captured by value, so each row's callbacks keep to
    // their own field after the loop has ended.
    for (bool original : {true, false}) {
        auto* size = new FontSizeWidget(tr(original ? "settings.original_font_size" : "settings.translation_font_size"));
        size->setObjectName(original ? QStringLiteral("originalFontSize") : QStringLiteral("translationFontSize"));
        // The conditional expression yields a reference to one of the two fields, so the
        // assignment changes the chosen one directly.
        size->edited = [weak, original](double points) {
            if (auto view = weak.lock())
                view->edit([&](AppPreferences& p) {
                    (original ? p.appearance.originalFontSize : p.appearance.translationFontSize) = points;
                });
        };
        refresh->add([weak, size, original] {
            if (auto view = weak.lock()) {
                const CaptionAppearance& a = view->settings().appearance;
                size->setSize(CaptionsPage::fontSize(original ? a.originalFontSize : a.translationFontSize));
            }
        });
        appearance->addRow(size);
    }
    auto* opacity = new QWidget;
    auto* opacityLayout = new QHBoxLayout(opacity);
    opacityLayout->setContentsMargins(0, 0, 0, 0);
    auto* slider = new QSlider(Qt::Horizontal, opacity);
    slider->setObjectName(QStringLiteral("opacity"));
    slider->setAccessibleName(tr("captions.opacity"));
    slider->setFixedWidth(int(CaptionsPage::opacitySliderWidth));
    constexpr int sliderSteps = 900; // 0.001 apart: as fine as a mouse can move it
    slider->setRange(0, sliderSteps);
    auto* percent = new QLabel(opacity);
    percent->setObjectName(QStringLiteral("opacityPercent"));
    percent->setFixedWidth(int(CaptionsPage::opacityLabelWidth));
    percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Digits of equal width keep the right-aligned percentage from shifting while the slider
    // moves.
    QFont digits = percent->font();
    digits.setStyleHint(QFont::Monospace);
    digits.setFamily(QStringLiteral("monospace"));
    percent->setFont(digits);
    opacityLayout->addWidget(new QLabel(tr("captions.opacity"), opacity));
    opacityLayout->addSpacing(12);
    opacityLayout->addStretch(1);
    opacityLayout->addWidget(slider);
    opacityLayout->addWidget(percent);
    opacity->setMinimumHeight(28);
    // Position 450 of 900 stores half of `maximumOpacity`; multiplying by that double first avoids
    // an integer division, which would give 0. A drag emits many values, so these edits ask for
    // coalesced saving.
    QObject::connect(slider, &QSlider::valueChanged, slider, [weak](int value) {
        if (auto view = weak.lock())
            view->edit([&](AppPreferences& p) { p.appearance.opacity = CaptionsPage::maximumOpacity * value / sliderSteps; },
                       DesktopModel::SaveTiming::coalesced);
    });
    refresh->add([weak, slider, percent] {
        auto view = weak.lock();
        if (!view) return;
        const double value = view->settings().appearance.opacity;
        // Without the blocker, `setValue()` would emit `valueChanged` and write the opacity back,
        // snapped to the nearest slider step.
        const QSignalBlocker blocker(slider);
        // A stored value above the maximum puts the slider at 900, the end of its range, while the
        // label is given the unclamped value.
        slider->setValue(int(std::lround(std::clamp(value, 0.0, CaptionsPage::maximumOpacity) / CaptionsPage::maximumOpacity * sliderSteps)));
        percent->setText(qtText(CaptionsPage::opacityText(value)));
    });
    appearance->addRow(opacity);
    auto* spacing = choiceButton(view, tr("captions.line_spacing"), CaptionsPage::lineSpacingChoices(text),
                                 [](const AppPreferences& p) { return p.appearance.lineSpacing; },
                                 [](AppPreferences& p, const std::string& v) { p.appearance.lineSpacing = v; });
    appearance->addRow(settingRow(tr("captions.line_spacing"), spacing));
    layout->addWidget(appearance);

    // Reading.
    auto* reading = new SettingsGroup(tr("settings.caption_reading"), CaptionsPage::groupPadding);
    auto* passthrough = new SettingsSwitch(tr("captions.mouse_passthrough"));
    passthrough->setObjectName(QStringLiteral("mousePassthrough"));
    // `toggled` also fires when the program changes the switch, so the refresher below blocks
    // signals around `setChecked()`.
    QObject::connect(passthrough, &QCheckBox::toggled, passthrough, [weak](bool on) {
        if (auto view = weak.lock()) view->edit([&](AppPreferences& p) { p.appearance.mousePassthrough = on; });
    });
    refresh->add([weak, passthrough] {
        if (auto view = weak.lock()) {
            const QSignalBlocker blocker(passthrough);
            passthrough->setChecked(view->settings().appearance.mousePassthrough);
        }
    });
    reading->addRow(settingRow(tr("captions.mouse_passthrough"), passthrough, tr("captions.mouse_passthrough_note")));
    // The setting is held in seconds but the choices are strings: `lingerValue()` converts for
    // display and `lingerSeconds()` converts the pick back.
    auto* linger = choiceButton(view, tr("captions.linger"), CaptionsPage::lingerChoices(text),
                                [](const AppPreferences& p) { return CaptionsPage::lingerValue(p.appearance.lingerSeconds); },
                                [](AppPreferences& p, const std::string& v) { p.appearance.lingerSeconds = CaptionsPage::lingerSeconds(v); });
    reading->addRow(settingRow(tr("captions.linger"), linger));
    auto* history = new NumericPresetWidget(CaptionsPage::historyControl(text));
    history->setObjectName(QStringLiteral("historyLimit"));
    history->edited = [weak](std::int64_t limit) {
        if (auto view = weak.lock()) view->edit([&](AppPreferences& p) { p.appearance.historyLimit = limit; });
    };
    // Needs no signal blocker, as `setValue()` does not call `edited`.
    refresh->add([weak, history] {
        if (auto view = weak.lock()) history->setValue(view->settings().appearance.historyLimit);
    });
    reading->addRow(settingRow(tr("captions.history_limit"), history, tr("captions.history_note")));
    layout->addWidget(reading);

    // The choice buttons follow the view as well.
    refresh->add([weak, mode, spacing, linger] {
        auto view = weak.lock();
        if (!view) return;
        for (SettingsChoiceButton* button : {mode, spacing, linger}) button->update(button->state().picker());
    });

    return page;
}

} // namespace TavikDesktop
