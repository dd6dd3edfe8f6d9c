#include "settings/SettingsWindow.hpp"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <cmath>

#include "settings/CaptionPreviewLink.hpp"
#include "model/DesktopModel.hpp"
#include "settings/SettingsBlocks.hpp"
#include "common/FocusRings.hpp"
#include "common/TitledWindows.hpp"
#include "common/WidgetText.hpp"

namespace TavikDesktop {
namespace {

// Freedesktop icon names standing for the pages' symbols.
QIcon pageIcon(SettingsPage page) {
    switch (page) {
    case SettingsPage::general: return QIcon::fromTheme(QStringLiteral("preferences-system"));
    case SettingsPage::languages: return QIcon::fromTheme(QStringLiteral("preferences-desktop-locale"));
    case SettingsPage::captions: return QIcon::fromTheme(QStringLiteral("media-view-subtitles-symbolic"));
    case SettingsPage::shortcuts: return QIcon::fromTheme(QStringLiteral("preferences-desktop-keyboard-shortcuts"));
    case SettingsPage::about: return QIcon::fromTheme(QStringLiteral("help-about"));
    case SettingsPage::models: return {};
    }
    return {};
}

void hidePreviewWindow() {
    if (QWindow* window = previewWindow()) window->hide();
}

} // namespace

// The sizer's view of this window: the frame is the window's geometry (the window manager's title
// bar lies outside it), so the chrome is the toolbar.
class SettingsWindow::Surface final : public SettingsWindowSurface {
public:
    explicit Surface(SettingsWindow* window) : window_(window) {}

    SettingsWindowFrame frame() const override {
        if (!window_) return {};
        const QRect geometry = window_->geometry();
        return {double(geometry.x()), double(geometry.y()), double(geometry.width()), double(geometry.height())};
    }
    double chromeHeight() const override { return window_ ? window_->toolbar_->sizeHint().height() : 0; }
    // The part of the work area the window's own geometry may take: the window manager's title bar
    // and borders lie around it and must stay on the screen too.
    std::optional<SettingsWindowFrame> workArea() const override {
        if (!window_ || !window_->screen()) return std::nullopt;
        const QRect area = window_->screen()->availableGeometry().marginsRemoved(window_->decorations());
        return SettingsWindowFrame{double(area.x()), double(area.y()), double(area.width()), double(area.height())};
    }
    bool isVisible() const override { return window_ && window_->isVisible() && !window_->isMinimized(); }
    bool reduceMotion() const override { return !window_ || window_->reduceMotion(); }
    void setContentHidden(bool hidden) override {
        if (!window_) return;
        auto* effect = static_cast<QGraphicsOpacityEffect*>(window_->content_->graphicsEffect());
        effect->setOpacity(hidden ? 0 : 1);
        // Hidden content takes no input and is left out of the accessibility tree.
        window_->content_->setEnabled(!hidden);
        window_->content_->setAttribute(Qt::WA_TransparentForMouseEvents, hidden);
    }
    void setFrame(const SettingsWindowFrame& target, double seconds, std::function<void()> done) override {
        if (!window_) return;
        const QRect rect(int(std::lround(target.x)), int(std::lround(target.y)), int(std::lround(target.width)),
                         int(std::lround(target.height)));
        QPointer<SettingsWindow> window = window_;
        auto finish = [window, rect, done = std::move(done)] {
            if (!window) return;
            window->setFixedSize(rect.size());
            done();
        };
        window_->setMinimumSize(0, 0);
        window_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        if (seconds > 0) {
            auto* animation = new QPropertyAnimation(window_, "geometry", window_);
            animation->setDuration(int(seconds * 1000));
            animation->setEasingCurve(QEasingCurve::InOutQuad);
            animation->setEndValue(rect);
            QObject::connect(animation, &QPropertyAnimation::finished, window_, finish);
            animation->start(QAbstractAnimation::DeleteWhenStopped);
        } else {
            window_->setGeometry(rect);
            QTimer::singleShot(0, window_, finish);
        }
    }
    void layoutNow() override {
        if (window_) window_->measure();
    }
    void contentShown() override {
        if (previewPlacementHook()) previewPlacementHook()();
    }

private:
    QPointer<SettingsWindow> window_;
};

// The page frame in the scroll area. Its minimum height is what it needs at the scroll area's
// width: a wrapped note's own minimum (as narrow as the note can be) would ask for more, and the
// scroll area would show a scroll bar for a page that fits.
class SettingsWindow::PageFrame final : public QWidget {
public:
    explicit PageFrame(const QScrollArea* scroll) : scroll_(scroll) {}

    QSize minimumSizeHint() const override {
        const QLayout* frame = layout();
        if (!frame) return QWidget::minimumSizeHint();
        QSize size = frame->totalMinimumSize();
        if (frame->hasHeightForWidth()) size.setHeight(frame->totalHeightForWidth(std::max(scroll_->width(), size.width())));
        return size;
    }

private:
    const QScrollArea* scroll_;
};

QMargins SettingsWindow::decorations() const {
    const QRect frame = frameGeometry(), inside = geometry();
    const QMargins margins(inside.left() - frame.left(), inside.top() - frame.top(), frame.right() - inside.right(),
                           frame.bottom() - inside.bottom());
    // Not framed yet (or by no window manager): room for a usual title bar.
    return margins.top() > 0 ? margins : QMargins(0, assumedTitleBarHeight, 0, 0);
}

SettingsWindow::SettingsWindow(Setup setup, QWidget* parent)
    : QWidget(parent, Qt::Window), reduceMotion_(std::move(setup.reduceMotion)) {
    auto navigation = std::make_shared<SettingsNavigation>();
    navigation->setPage(setup.page);
    QPointer<SettingsWindow> self = this;
    SettingsView::Actions actions;
    actions.resetPosition = setup.resetPosition;
    actions.chooseApplication = setup.chooseApplication;
    actions.fitContent = [self](const SettingsContentMeasurement& measurement) {
        if (self) self->sizer_->applyMeasurement(measurement);
    };
    actions.hidePreview = hidePreviewWindow;
    view_ = SettingsView::make(setup.main, setup.model, navigation, setup.shortcuts, setup.makeLoginItem,
                               std::move(actions), std::move(setup.sources));
    pages_ = std::move(setup.pages);
    bridge_ = new SettingsViewBridge(view_, this);
    surface_ = std::make_shared<Surface>(this);
    sizer_ = SettingsWindowSizer::make(surface_, navigation);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    toolbar_ = new QToolBar(this);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setMovable(false);
    auto* group = new QActionGroup(toolbar_);
    for (SettingsPage page : settingsToolbarPages()) {
        QAction* action = toolbar_->addAction(pageIcon(page), QString());
        action->setObjectName(qtText(settingsPageRaw(page)));
        action->setCheckable(true);
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, page] {
            if (!closed_) view_->select(page);
        });
    }
    layout->addWidget(toolbar_);

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_ = new PageFrame(scroll_);
    content_->setGraphicsEffect(new QGraphicsOpacityEffect(content_));
    frame_ = new QVBoxLayout(content_);
    frame_->setSpacing(int(SettingsPageFrame{}.spacing));
    footer_ = new QWidget(content_);
    auto* footerLayout = new QVBoxLayout(footer_);
    footerLayout->setContentsMargins(0, 0, 0, 0);
    issue_ = new QLabel(footer_);
    issue_->setWordWrap(true);
    issue_->setStyleSheet(QStringLiteral("color: #d33;"));
    originalOnly_ = new QPushButton(footer_);
    connect(originalOnly_, &QPushButton::clicked, this, [this] { view_->useOriginalOnly(); });
    footerLayout->addWidget(issue_);
    footerLayout->addWidget(originalOnly_, 0, Qt::AlignLeft);
    frame_->addWidget(footer_);
    frame_->addStretch(1);
    scroll_->setWidget(content_);
    content_->installEventFilter(this);
    layout->addWidget(scroll_, 1);

    auto* closeShortcut = new QShortcut(QKeySequence::Close, this);
    connect(closeShortcut, &QShortcut::activated, this, &QWidget::close);
    installMenuKeys(*this, std::move(setup.menuKeys));
    qApp->installEventFilter(this);
    modality_.keyboardNavigation = [this] { return view_->keyboardNavigation(); };
    modality_.setKeyboardNavigation = [this](bool on) { view_->setKeyboardNavigation(on); };
    modality_.movedToWindow(reinterpret_cast<SettingsWindowId>(this));

    // Coming back to the application re-reads the login item and, on the general page, the sources.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && !closed_) view_->applicationDidBecomeActive();
    });
    connect(bridge_, &SettingsViewBridge::changed, this, [this] {
        if (closed_) return;
        // Focus rings after keyboard use only: a click hides them again.
        showFocusRings(this, view_->keyboardNavigation());
        const SettingsNavigation& shown = *view_->navigation();
        if (shown.page() != builtPage_ || shown.request() != builtRequest_) {
            refreshToolbar();
            if (shown.isTransitioning()) {
                surface_->setContentHidden(true);
                hidePreviewWindow();
            }
            buildPage();
        }
        refreshFooter();
    });

    resize(initialWidth, initialContentHeight + int(surface_->chromeHeight()));
    surface_->setContentHidden(true); // until the first measurement has been applied
    retitle(view_->localization());
    view_->appear();
    buildPage();
}

SettingsWindow::~SettingsWindow() {
    qApp->removeEventFilter(this);
    if (!closed_) {
        sizer_->close();
        view_->disappear();
    }
}

QAction* SettingsWindow::pageAction(SettingsPage page) const {
    return toolbar_->findChild<QAction*>(qtText(settingsPageRaw(page)));
}

void SettingsWindow::retitle(const DesktopLocalization& localization) {
    setWindowTitle(localizedQtText("settings.title", localization));
    for (SettingsPage page : settingsToolbarPages())
        if (QAction* action = pageAction(page)) {
            action->setText(localizedQtText(settingsPageTitleKey(page), localization));
            action->setIconText(action->text());
        }
    originalOnly_->setText(localizedQtText("startup.original_only", localization));
    // The page's texts are those of the language it was built in: a new language builds it anew,
    // and its measurement takes the toolbar's new height, which the window's height includes.
    if (page_ && localization != builtLocalization_) buildPage();
    else refreshFooter();
}

void SettingsWindow::refreshToolbar() {
    if (QAction* action = pageAction(navigation().page())) action->setChecked(true);
}

void SettingsWindow::refreshFooter() {
    const SettingsView::Footer footer = view_->footer();
    issue_->setText(footer.issue ? qtText(footer.issue->message(view_->localization())) : QString());
    issue_->setVisible(footer.issue.has_value());
    originalOnly_->setVisible(footer.offersOriginalOnly);
    originalOnly_->setEnabled(footer.originalOnlyEnabled);
    footer_->setVisible(footer.issue.has_value());
}

void SettingsWindow::buildPage() {
    // The page is built anew on every change: nothing of the previous page's controls survives.
    if (page_) {
        page_->hide();
        page_->deleteLater();
    }
    builtPage_ = navigation().page();
    builtRequest_ = navigation().request();
    builtLocalization_ = view_->localization();
    const SettingsPageFrame frame = SettingsPageFrame::forPage(builtPage_);
    frame_->setContentsMargins(int(frame.horizontal), int(frame.top), int(frame.horizontal), int(frame.bottom));
    const SettingsPageBuilder& builder = pages_[builtPage_];
    page_ = builder ? builder(*bridge_) : new QWidget;
    frame_->insertWidget(0, page_);
    // Shown now, not when the event loop next runs: a page still hidden takes no room in the
    // layout, so the first measurement would be of the margins alone and the window would shrink.
    page_->show();
    refreshToolbar();
    refreshFooter();
    measure();
}

int SettingsWindow::measuredContentHeight() const {
    QLayout* layout = content_->layout();
    layout->activate();
    const int width = scroll_->viewport()->width() > 0 ? scroll_->viewport()->width() : initialWidth;
    if (layout->hasHeightForWidth()) return layout->totalHeightForWidth(width);
    return layout->totalSizeHint().height();
}

void SettingsWindow::measure() {
    if (closed_) return;
    view_->reportMeasurement({builtPage_, builtRequest_, double(measuredContentHeight())});
}

void SettingsWindow::placeOnScreen() {
    QScreen* target = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!target) return;
    const QRect area = target->availableGeometry();
    // Centred near the top, or the nearest place beside our other windows (the status window).
    const QSize frame = frameGeometry().size();
    const PlacementPoint centred{area.x() + (area.width() - frame.width()) / 2, area.y() + 40};
    const PlacementPoint at =
        nearestFreePlace(placementRect(area), frame.width(), frame.height(), centred, titledWindowFrames(this))
            .value_or(centred);
    move(at.x, at.y);
}

bool SettingsWindow::contentHidden() const {
    return static_cast<QGraphicsOpacityEffect*>(content_->graphicsEffect())->opacity() == 0;
}

bool SettingsWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == content_ && event->type() == QEvent::LayoutRequest && !measurePosted_) {
        // A page whose content changed reports its new height once the layout settles.
        measurePosted_ = true;
        QTimer::singleShot(0, this, [this] {
            measurePosted_ = false;
            measure();
        });
    }
    if (const auto input = settingsInputEvent(watched, event)) modality_.handle(*input);
    return QWidget::eventFilter(watched, event);
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (closed_) return;
    closed_ = true;
    // A resize still in flight completes without effect; the draft and a running preview end.
    sizer_->close();
    modality_.removed();
    view_->disappear();
    hidePreviewWindow();
    if (didClose) didClose();
}

} // namespace TavikDesktop
