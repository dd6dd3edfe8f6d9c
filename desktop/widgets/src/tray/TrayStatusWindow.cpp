#include "tray/TrayStatusWindow.hpp"

#include <algorithm>

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "common/WidgetText.hpp"
#include "common/MenuKeys.hpp"
#include "common/TitledWindows.hpp"
#include "settings/ApplicationIcon.hpp"
#include "tray/TrayMenuRowWidget.hpp"

namespace TavikDesktop {

TrayStatusWindow::TrayStatusWindow(std::shared_ptr<TrayMenuController> controller)
    : QWidget(nullptr, Qt::Window), view_(std::move(controller)), layout_(new QVBoxLayout(this)) {
    setWindowTitle(QStringLiteral("Tavik"));
    // The rows measure their texts in the menu font (the controller's), so they draw in it too.
    setFont(QApplication::font("QMenu"));
    setWindowIcon(applicationIcon());
    setAttribute(Qt::WA_QuitOnClose, false);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    layout_->setContentsMargins(0, 6, 0, 6);
    layout_->setSpacing(0);
    layout_->setSizeConstraint(QLayout::SetFixedSize);
    // The keys run the menu's own items, so they do what the rows do.
    auto run = [this](TrayMenuEntry entry) {
        return [this, entry] {
            if (auto item = view_.controller()->item(entry); item && item->action) item->action();
        };
    };
    installMenuKeys(*this, MenuKeyActions{run(TrayMenuEntry::quit), run(TrayMenuEntry::openSettings)});
    view_.synced = [this] { follow(); };
    // What closes the menu here is the submenu open beside a row.
    view_.controller()->cancelTracking = [this] {
        if (openSubmenu_) openSubmenu_->hide();
    };
    follow();
    qApp->installEventFilter(this);
}

TrayStatusWindow::~TrayStatusWindow() {
    qApp->removeEventFilter(this);
    view_.synced = nullptr;
}

QWidget* TrayStatusWindow::row(const TrayMenuItem& item) const {
    for (const auto& row : rows_)
        if (row.item.get() == &item) return row.widget;
    return nullptr;
}

void TrayStatusWindow::follow() {
    const auto& items = view_.controller()->menu().items;
    const bool same = rows_.size() == items.size() &&
                      std::equal(rows_.begin(), rows_.end(), items.begin(), [](const Row& row, const auto& item) { return row.item == item; });
    if (!same) {
        for (auto& row : rows_) {
            layout_->removeWidget(row.widget);
            row.widget->hide();
            row.widget->deleteLater(); // the event being handled may have come through it
        }
        rows_.clear();
        highlighted_ = nullptr;
        for (const auto& item : items) {
            if (!item->row) continue;
            auto* widget = new TrayMenuRowWidget(item->row, view_.controller()->rowWidth(), this);
            layout_->addWidget(widget);
            rows_.push_back(Row{item, widget});
        }
    }
    for (const auto& row : rows_) {
        row.widget->setVisible(!row.item->hidden);
        row.widget->setToolTip(row.item->toolTip ? qtText(*row.item->toolTip) : QString());
        row.widget->setAccessibleName(qtText(row.item->row->accessibilityLabel().value_or(std::string())));
        row.widget->update();
    }
}

const TrayStatusWindow::Row* TrayStatusWindow::rowAt(const QPoint& position) const {
    for (const auto& row : rows_)
        if (row.widget->isVisible() && row.widget->geometry().contains(position)) return &row;
    return nullptr;
}

void TrayStatusWindow::highlight(const TrayMenuItem* item) {
    if (item == highlighted_) return;
    highlighted_ = item;
    for (const auto& row : rows_) {
        row.item->row->setHighlighted(row.item.get() == item);
        row.widget->update();
    }
}

void TrayStatusWindow::moveHighlight(int step) {
    if (rows_.empty()) return;
    const auto count = static_cast<int>(rows_.size());
    int at = -1;
    for (int i = 0; i < count; ++i)
        if (rows_[static_cast<std::size_t>(i)].item.get() == highlighted_) at = i;
    for (int tried = 0; tried < count; ++tried) {
        at = at < 0 && step < 0 ? count - 1 : ((at + step) % count + count) % count;
        const auto& row = rows_[static_cast<std::size_t>(at)];
        if (selectable(*row.item)) return highlight(row.item.get());
    }
}

void TrayStatusWindow::activate(const TrayMenuItem& item) {
    if (!selectable(item)) return;
    if (item.submenu) {
        // A submenu opens as the status menu does: from what the machine lists now, which rebuilds
        // the rows; the controller then keeps them as they are while it is open, and applies the
        // language edits made in it once it closes.
        auto controller = view_.controller();
        const auto& entries = controller->entries();
        const auto& items = controller->menu().items;
        const auto at = std::find_if(items.begin(), items.end(), [&](const auto& shown) { return shown.get() == &item; });
        if (at == items.end()) return;
        const TrayMenuEntry entry = entries[static_cast<std::size_t>(at - items.begin())];
        controller->menuNeedsUpdate();
        const auto opened = controller->item(entry);
        QAction* action = opened ? view_.action(*opened) : nullptr;
        QMenu* submenu = action ? action->menu() : nullptr;
        auto* widget = opened ? row(*opened) : nullptr;
        if (!submenu || !widget) return;
        controller->menuWillOpen();
        QObject::connect(submenu, &QMenu::aboutToHide, this, [controller] { controller->menuDidClose(); },
                         Qt::SingleShotConnection);
        openSubmenu_ = submenu;
        submenu->popup(widget->mapToGlobal(QPoint(widget->width(), 0)));
        return;
    }
    if (!item.action) return;
    auto action = item.action; // the item may be released by what its action causes
    action();
}

void TrayStatusWindow::showIssue(const std::optional<std::string>& sentence) {
    if (sentence == issue_) return;
    issue_ = sentence;
    setWindowIcon(sentence ? alertIcon() : applicationIcon());
}

void TrayStatusWindow::present() {
    // Shown (again), it lists what the machine has now, as the status menu does when it opens.
    view_.controller()->reread();
    if (!isVisible()) {
        // Where the status item would be: the top right corner of the screen's work area, unless
        // another window of ours is there.
        if (auto* screen = QApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            adjustSize();
            const PlacementPoint corner{area.right() + 1 - width() - 24, area.top() + 24};
            const auto place = nearestFreePlace(placementRect(area), width(), height(), corner, titledWindowFrames(this));
            const PlacementPoint at = place.value_or(corner);
            move(at.x, at.y);
        }
    }
    show();
    raise();
    activateWindow();
    scheduleKeepClear();
}

void TrayStatusWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Rows that grow (an issue's sentence) widen the window where it stands: it keeps its right edge,
    // as it was placed at the top right, and stays inside the work area.
    auto* screen = this->screen();
    if (!isVisible() || !screen || !event->oldSize().isValid()) return;
    const QRect area = screen->availableGeometry();
    const QRect frame = frameGeometry();
    const int x = frame.x() - (event->size().width() - event->oldSize().width());
    move(std::max(area.left(), std::min(x, area.right() + 1 - frame.width())),
         std::max(area.top(), std::min(frame.y(), area.bottom() + 1 - frame.height())));
    scheduleKeepClear();
}

bool TrayStatusWindow::eventFilter(QObject* watched, QEvent* event) {
    // Another window of ours came, went, moved or changed its size.
    const auto type = event->type();
    if ((type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize || type == QEvent::Expose) &&
        watched->isWindowType() && watched != windowHandle())
        scheduleKeepClear();
    return QWidget::eventFilter(watched, event);
}

void TrayStatusWindow::scheduleKeepClear() {
    if (keepClearPosted_) return;
    keepClearPosted_ = true;
    QTimer::singleShot(0, this, [this] {
        keepClearPosted_ = false;
        keepClear();
    });
}

void TrayStatusWindow::keepClear() {
    auto* screen = this->screen();
    if (!isVisible() || !screen) return;
    const auto others = titledWindowFrames(this);
    const PlacementRect frame = placementRect(frameGeometry());
    if (!coversAny(frame, others)) return;
    if (const auto place = nearestFreePlace(placementRect(screen->availableGeometry()), frame.width, frame.height,
                                            {frame.x, frame.y}, others)) {
        move(place->x, place->y);
        return;
    }
    lower(); // no room beside them: behind them rather than over them
}

void TrayStatusWindow::mouseMoveEvent(QMouseEvent* event) {
    const auto* row = rowAt(event->position().toPoint());
    highlight(row && selectable(*row->item) ? row->item.get() : nullptr);
}

void TrayStatusWindow::leaveEvent(QEvent*) { highlight(nullptr); }

void TrayStatusWindow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    if (const auto* row = rowAt(event->position().toPoint())) {
        const auto item = row->item; // kept alive while its action runs
        activate(*item);
    }
}

void TrayStatusWindow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Down: moveHighlight(1); return;
    case Qt::Key_Up: moveHighlight(-1); return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        for (const auto& row : rows_)
            if (row.item.get() == highlighted_) {
                const auto item = row.item;
                return activate(*item);
            }
        return;
    default: QWidget::keyPressEvent(event);
    }
}

} // namespace TavikDesktop
