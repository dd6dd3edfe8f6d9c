/*
 * Lets the user search a list of applications, narrow it to the running ones and pick one. The
 * controls write the search, filter and selection into state_, and refresh() then redraws all
 * texts and the list from it, so the widgets hold no state of their own that counts. Changes in
 * the application store arrive through followApplications(), which redraws only when something
 * shown has changed. Showing the window asks the store to load; confirming passes the choice to
 * choose_ and closes the window, which then deletes itself.
 */
#include "settings/ApplicationPickerWindow.hpp"

#include <algorithm>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "common/FocusRings.hpp"
#include "common/TitledWindows.hpp"
#include "common/WidgetText.hpp"

namespace TavikDesktop {

// `applications` is copied into applications_ and moved into state_, so applications_ has to be
// initialised first; members are initialised in the order of their declaration, not of this list.
// The texts are left empty here and filled by the refresh() at the end.
ApplicationPickerWindow::ApplicationPickerWindow(std::shared_ptr<DesktopModel> model,
                                                 std::shared_ptr<DesktopApplications> applications,
                                                 std::optional<std::string> selection,
                                                 std::function<void(const ApplicationChoice&)> choose,
                                                 std::shared_ptr<tavik::platform::MainExecutor> main)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), model_(std::move(model)),
      applications_(applications), choose_(std::move(choose)), main_(std::move(main)),
      state_(std::move(applications), std::move(selection)) {
    setAttribute(Qt::WA_DeleteOnClose);
    new FocusRings(this); // rings after keyboard use only, as in the settings window
    setMinimumSize(500, 460);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QVBoxLayout;
    header->setContentsMargins(20, 20, 20, 12);
    header->setSpacing(12);
    search_ = new QLineEdit;
    search_->setClearButtonEnabled(true);
    header->addWidget(search_);
    auto* filterRow = new QHBoxLayout;
    running_ = new QPushButton;
    all_ = new QPushButton;
    // A button group is exclusive by default, so checking one of the two segments unchecks the
    // other.
    filter_ = new QButtonGroup(this);
    for (QPushButton* segment : {running_, all_}) {
        segment->setCheckable(true);
        filter_->addButton(segment);
        filterRow->addWidget(segment);
    }
    running_->setChecked(true);
    filterRow->addSpacing(12);
    filterRow->addStretch(1);
    count_ = new QLabel;
    filterRow->addWidget(count_);
    header->addLayout(filterRow);
    layout->addLayout(header);

    auto* listBox = new QVBoxLayout;
    listBox->setContentsMargins(20, 0, 20, 20);
    list_ = new QTreeWidget;
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setRootIsDecorated(false);
    list_->setHeaderHidden(true);
    list_->setColumnCount(3);
    list_->setTextElideMode(Qt::ElideMiddle);
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    list_->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    listBox->addWidget(list_);
    // A child of the list but in no layout, so refresh() gives it the list's size. Mouse events
    // pass through it to the list below.
    overlay_ = new QLabel(list_);
    overlay_->setAlignment(Qt::AlignCenter);
    overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addLayout(listBox, 1);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    layout->addWidget(divider);

    auto* footer = new QVBoxLayout;
    footer->setContentsMargins(20, 20, 20, 20);
    footer->setSpacing(12);
    footerLoading_ = new QLabel;
    startNote_ = new QLabel;
    footer->addWidget(footerLoading_);
    footer->addWidget(startNote_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    selection_ = new QLabel;
    selection_->setTextFormat(Qt::PlainText);
    buttons->addWidget(selection_, 1);
    buttons->addSpacing(12);
    cancel_ = new QPushButton;
    select_ = new QPushButton;
    select_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(select_);
    footer->addLayout(buttons);
    layout->addLayout(footer);

    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        state_.setSearch(text.toStdString());
        refresh();
    });
    connect(running_, &QPushButton::clicked, this, [this] {
        state_.setRunningOnly(true);
        refresh();
    });
    connect(all_, &QPushButton::clicked, this, [this] {
        state_.setRunningOnly(false);
        refresh();
    });
    connect(list_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        // The row's id travels in the user role of column 0, where fillList() put it. No current
        // item clears the selection.
        state_.select(item ? std::optional<std::string>(item->data(0, Qt::UserRole).toString().toStdString()) : std::nullopt);
        refresh();
    });
    connect(list_, &QTreeWidget::itemActivated, this, [this] { confirm(); });
    connect(cancel_, &QPushButton::clicked, this, &QWidget::close);
    connect(select_, &QPushButton::clicked, this, [this] { confirm(); });
    // The guarded pointer keeps a notice that comes after the window's deletion from reaching it.
    observed_ = applications_->observe([guard = QPointer<ApplicationPickerWindow>(this)] {
        if (guard) guard->followApplications();
    });
    refresh();
}

// The rows are copied before state_.update() so that old and new can be compared. A notice that
// changes neither the rows nor the loading flag leaves the list alone instead of rebuilding all
// its items.
void ApplicationPickerWindow::followApplications() {
    const std::vector<ApplicationChoice> shown = state_.rows();
    state_.update();
    if (state_.rows() != shown || applications_->loading() != shownLoading_) refresh();
}

void ApplicationPickerWindow::fillList() {
    // Without the blocker, clear() and setCurrentItem() would emit currentItemChanged; its handler
    // would overwrite the selection in state_ and call refresh(), which comes back here.
    const QSignalBlocker blocker(list_);
    list_->clear();
    const DesktopLocalization localization = model_->localization();
    const QIcon icon = QIcon::fromTheme(QStringLiteral("application-x-executable"));
    const QBrush secondary = palette().brush(QPalette::PlaceholderText);
    for (const ApplicationChoice& choice : state_.rows()) {
        auto* item = new QTreeWidgetItem(list_);
        item->setData(0, Qt::UserRole, qtText(choice.id));
        item->setIcon(0, icon);
        item->setText(0, qtText(choice.name));
        QStringList others;
        for (const std::string& name : choice.otherNames) others << qtText(name);
        item->setText(1, others.join(QStringLiteral(", ")));
        item->setForeground(1, secondary);
        if (auto note = state_.rowNote(choice, localization)) {
            item->setText(2, qtText(*note));
            item->setForeground(2, secondary);
        }
        item->setToolTip(0, qtText(choice.id));
        // The items are new on each fill, so the current one is found again by its id. If the
        // selected id is not among the rows, the list has no current item.
        if (state_.selected() == choice.id) list_->setCurrentItem(item);
    }
    list_->setColumnHidden(2, state_.runningOnly());
}

// state_ is updated first because the texts and rows below are read from it. shownLoading_ records
// the flag this drawing was made with, for followApplications() to compare against. The
// localization is fetched afresh each time, so a changed language shows at the next refresh.
void ApplicationPickerWindow::refresh() {
    state_.update();
    shownLoading_ = applications_->loading();
    const DesktopLocalization localization = model_->localization();
    const ApplicationPickerState::Texts texts = state_.texts(localization);
    setWindowTitle(qtText(texts.title));
    search_->setPlaceholderText(localizedQtText("application.search", localization));
    search_->setAccessibleName(search_->placeholderText());
    running_->setText(localizedQtText("application.running", localization));
    all_->setText(localizedQtText("application.all", localization));
    // Only clicked is connected for the segments, and setChecked() does not emit it, so following
    // the state here starts no further refresh.
    running_->setChecked(state_.runningOnly());
    all_->setChecked(!state_.runningOnly());
    count_->setText(qtText(texts.count));
    fillList();
    // An absent optional text hides its label and empties it; the loading line and the start note
    // in the footer work the same way.
    overlay_->setVisible(texts.listOverlay.has_value());
    overlay_->setText(qtText(texts.listOverlay.value_or("")));
    overlay_->resize(list_->size());
    footerLoading_->setVisible(texts.footerLoading.has_value());
    footerLoading_->setText(qtText(texts.footerLoading.value_or("")));
    startNote_->setVisible(texts.startNote.has_value());
    startNote_->setText(qtText(texts.startNote.value_or("")));
    selection_->setText(qtText(texts.selection));
    selection_->setToolTip(qtText(texts.selectionToolTip));
    cancel_->setText(localizedQtText("action.cancel", localization));
    select_->setText(localizedQtText("action.select", localization));
    select_->setEnabled(texts.selectEnabled);
}

// Reached from the Select button, an activated row and the Enter keys. Without a choice the window
// stays open; otherwise choose_ runs before the window starts to close.
void ApplicationPickerWindow::confirm() {
    const std::optional<ApplicationChoice> chosen = state_.selectedChoice();
    if (!chosen) return;
    if (choose_) choose_(*chosen);
    close();
}

// Centres the picker on `window`, or on the primary screen if that window is null or hidden. The
// centred spot is only the wish: a free place near it, clear of the other titled windows, is tried
// first. Failing that, the picker covers `window`, or without one is kept inside the screen area.
// With no screen at all it is not moved.
void ApplicationPickerWindow::placeOver(const QWidget* window) {
    const bool over = window && window->isVisible();
    QScreen* screen = over && window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QRect anchor = over ? window->frameGeometry() : area;
    // Back to the minimum size before measuring, so an earlier enlargement does not count in the
    // search for a place.
    resize(minimumSize());
    const QSize frame = frameGeometry().size();
    // For an anchor of 800 by 600 at (100, 100) and a frame of 500 by 490, this gives (250, 155).
    const int x = anchor.x() + (anchor.width() - frame.width()) / 2, y = anchor.y() + (anchor.height() - frame.height()) / 2;
    if (const auto place = nearestFreePlace(placementRect(area), frame.width(), frame.height(), {x, y}, titledWindowFrames(this))) {
        move(place->x, place->y);
        return;
    }
    if (over) {
        // Over the whole of the settings window: none of its content shows at the picker's edges,
        // which no frame sets apart without a window manager.
        const QSize decoration = frame - size();
        // resize() sets the size without the frame, so the decoration is taken off: with 30 pixels
        // of title bar and no side borders, an anchor of 800 by 600 gives 800 by 570.
        resize(std::max(minimumWidth(), anchor.width() - decoration.width()),
               std::max(minimumHeight(), anchor.height() - decoration.height()));
        move(anchor.topLeft());
        return;
    }
    // QRect::right() is the last pixel inside, hence the + 1: in an area 1920 wide from 0, a frame
    // of 500 can start at 1420 at most. The inner max keeps the upper bound from falling below the
    // lower one, which std::clamp does not allow; a frame wider than the area starts at its left
    // edge.
    move(std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - frame.width())),
         std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - frame.height())));
}

void ApplicationPickerWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The first picker of the process starts the one scan of installed applications.
    QPointer<ApplicationPickerWindow> guard(this);
    auto applications = applications_;
    // The coroutine may finish after the window is gone, so it captures a share of the store and a
    // guarded pointer instead of `this`. The refresh() at the end of showEvent() draws what is
    // known now, the one after the wait draws the loaded result.
    auto loading = [applications, guard]() -> TavikServices::Async<void> {
        co_await applications->load();
        if (guard) guard->refresh();
    };
    TavikServices::spawn(main_, std::move(loading));
    refresh();
}

// Cancel, Escape and a confirmed choice all end in close() and so pass here; onClose is therefore
// called whether or not something was chosen.
void ApplicationPickerWindow::closeEvent(QCloseEvent* event) {
    if (onClose) onClose();
    QWidget::closeEvent(event);
}

// Default buttons and closing on Escape belong to QDialog. This window is a plain QWidget, so it
// handles Escape and both Enter keys itself; other keys go on to the base class.
void ApplicationPickerWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        confirm();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace TavikDesktop
