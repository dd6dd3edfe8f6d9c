#include "tray/TrayMenuView.hpp"

#include <QActionGroup>
#include <QCheckBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QWidgetAction>

#include "tray/TrayMenuRowWidget.hpp"
#include "common/WidgetText.hpp"

namespace TavikDesktop {
namespace {

// An item's text: the title, and after a tab what stands in the right-hand column (a group label
// or a key combination). A menu the desktop draws itself (over D-Bus) has no columns: there a tab
// would show as it is, so the group label follows the title and the key is left out.
QString actionText(const TrayMenuItem& item, bool drawnByDesktop) {
    auto text = qtText(item.title);
    if (drawnByDesktop) {
        if (!item.accessory.empty()) text += QStringLiteral(" · ") + qtText(item.accessory);
        return text;
    }
    if (!item.accessory.empty()) text += QLatin1Char('\t') + qtText(item.accessory);
    else if (!item.keyEquivalent.empty() && !item.row) text += QLatin1Char('\t') + qtText(item.keyEquivalent);
    return text;
}

bool drawnByDesktop(QMenu* menu) { return menu->platformMenu() != nullptr; }

// Rows of boxes and notes: as wide as a submenu of language names, inset as a menu's items are.
constexpr int widgetRowWidth = 230, widgetRowInset = 16, noteInset = 4;

// A note's label wraps within its row; the menu takes the row's height from its fixed size.
void setNoteText(QLabel* label, const QString& text) {
    label->setText(text);
    const int height = text.isEmpty() ? 0 : label->heightForWidth(label->width());
    label->parentWidget()->setFixedHeight(std::max(height, 0) + 2 * noteInset);
}

// Runs an item's action; the item may be released by what its action causes.
void perform(const std::weak_ptr<TrayMenuItem>& weak) {
    auto item = weak.lock();
    if (!item || !item->enabled || !item->action) return;
    auto action = item->action;
    action();
}

} // namespace

TrayMenuView::TrayMenuView(std::shared_ptr<TrayMenuController> controller)
    : controller_(std::move(controller)), menu_(std::make_unique<QMenu>()) {
    menu_->setToolTipsVisible(true);
    QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] {
        controller_->menuNeedsUpdate();
        controller_->menuWillOpen();
    });
    QObject::connect(menu_.get(), &QMenu::aboutToHide, menu_.get(), [this] { controller_->menuDidClose(); });
    QObject::connect(menu_.get(), &QMenu::hovered, menu_.get(), [this](QAction* hovered) {
        for (const auto& bound : bound_[menu_.get()])
            if (bound.action == hovered) return controller_->highlight(bound.item.get());
        controller_->highlight(nullptr);
    });
    controller_->didChange = [this] { sync(); };
    controller_->cancelTracking = [this] { menu_->hide(); };
    sync();
}

TrayMenuView::~TrayMenuView() {
    controller_->didChange = nullptr;
    controller_->cancelTracking = nullptr;
}

void TrayMenuView::sync() {
    sync(menu_.get(), controller_->menu(), true);
    if (synced) synced();
}

QAction* TrayMenuView::action(const TrayMenuItem& item) const {
    for (const auto& [menu, bound] : bound_)
        for (const auto& entry : bound)
            if (entry.item.get() == &item) return entry.action;
    return nullptr;
}

void TrayMenuView::sync(QMenu* menu, const TrayMenu& items, bool topLevel) {
    auto& bound = bound_[menu];
    const bool same = bound.size() == items.items.size() &&
                      std::equal(bound.begin(), bound.end(), items.items.begin(),
                                 [](const Bound& b, const auto& item) { return b.item == item && b.action; });
    if (!same) return fill(menu, items, topLevel);
    for (const auto& entry : bound) {
        update(menu, entry.action, *entry.item);
        if (entry.submenu && entry.item->submenu) sync(entry.submenu, *entry.item->submenu, false);
    }
}

void TrayMenuView::forget(QMenu* menu) {
    auto found = bound_.find(menu);
    if (found == bound_.end()) return;
    auto entries = std::move(found->second);
    bound_.erase(found);
    for (auto& entry : entries) {
        if (entry.submenu) forget(entry.submenu);
        if (entry.action) {
            menu->removeAction(entry.action);
            entry.action->deleteLater(); // it may be the action being triggered
        }
        if (entry.submenu) entry.submenu->deleteLater();
    }
    for (auto* group : menu->findChildren<QActionGroup*>(Qt::FindDirectChildrenOnly)) group->deleteLater();
}

void TrayMenuView::fill(QMenu* menu, const TrayMenu& items, bool topLevel) {
    forget(menu);
    bound_[menu].clear();
    // The single choices of a menu are one exclusive group: a checkable action outside one unticks
    // itself when picked again, which a menu that stays open would show.
    QActionGroup* choices = nullptr;
    for (const auto& item : items.items) {
        auto* made = makeAction(menu, item, topLevel);
        if (item->choice) {
            if (!choices) choices = new QActionGroup(menu);
            choices->addAction(made);
        }
        QMenu* submenu = nullptr;
        if (item->submenu) {
            submenu = new QMenu(menu);
            submenu->setToolTipsVisible(true);
            made->setMenu(submenu);
            connectMenu(submenu);
        }
        update(menu, made, *item);
        menu->addAction(made);
        bound_[menu].push_back(Bound{item, made, submenu});
        if (submenu) fill(submenu, *item->submenu, false);
    }
}

void TrayMenuView::connectMenu(QMenu* submenu) {
    QObject::connect(submenu, &QMenu::aboutToShow, submenu, [this, submenu] {
        // The microphone submenu is refilled from the latest device list each time it opens.
        for (const auto& entry : bound_[menu_.get()])
            if (entry.submenu == submenu && entry.item == controller_->item(TrayMenuEntry::microphone))
                controller_->microphoneMenuNeedsUpdate();
    });
}

QAction* TrayMenuView::makeAction(QMenu* menu, const std::shared_ptr<TrayMenuItem>& item, bool topLevel) {
    QAction* made = nullptr;
    std::weak_ptr<TrayMenuItem> weak = item;
    if (item->checkBox) {
        auto* widgetAction = new QWidgetAction(menu);
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(widgetRowInset, 0, widgetRowInset, 0);
        auto* box = new QCheckBox(qtText(item->title));
        layout->addWidget(box);
        row->setFixedHeight(26);
        row->setMinimumWidth(widgetRowWidth);
        QObject::connect(box, &QCheckBox::clicked, box, [weak] { perform(weak); });
        widgetAction->setDefaultWidget(row);
        made = widgetAction;
    } else if (item->note) {
        auto* widgetAction = new QWidgetAction(menu);
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(widgetRowInset, noteInset, widgetRowInset, noteInset);
        auto* label = new QLabel;
        label->setWordWrap(true);
        label->setTextFormat(Qt::PlainText);
        label->setForegroundRole(QPalette::PlaceholderText);
        label->setFixedWidth(widgetRowWidth - 2 * widgetRowInset);
        layout->addWidget(label);
        row->setFixedWidth(widgetRowWidth);
        widgetAction->setDefaultWidget(row);
        made = widgetAction;
    } else if (topLevel && item->row && !item->separator) {
        auto* widgetAction = new QWidgetAction(menu);
        auto* row = new TrayMenuRowWidget(item->row, controller_->rowWidth());
        item->row->needsDisplay = [row = QPointer<QWidget>(row)] {
            if (row) row->update();
        };
        widgetAction->setDefaultWidget(row);
        made = widgetAction;
    } else if (item->row && item == controller_->initialLanguageItem()) {
        auto* widgetAction = new QWidgetAction(menu);
        widgetAction->setDefaultWidget(new TrayMenuRowWidget(item->row, controller_->initialLanguageWidth()));
        made = widgetAction;
    } else {
        made = new QAction(menu);
    }
    made->setSeparator(item->separator);
    if (item->application) {
        // Desktop entries name their icon after the program, as themes do.
        made->setIcon(QIcon::fromTheme(QFileInfo(qtText(*item->application)).fileName()));
    }
    // A check-box row's own box reports clicks in a menu Qt draws; a status-notifier host draws the
    // menu itself and reports the click as the action's trigger.
    QObject::connect(made, &QAction::triggered, made, [weak] { perform(weak); });
    return made;
}

void TrayMenuView::update(QMenu* menu, QAction* action, const TrayMenuItem& item) {
    if (!action || item.separator) return;
    // A note's new height is in place before the menu lays out its changed action again.
    auto* widgetAction = qobject_cast<QWidgetAction*>(action);
    if (widgetAction && item.note) setNoteText(widgetAction->defaultWidget()->findChild<QLabel*>(), qtText(item.title));
    action->setText(actionText(item, drawnByDesktop(menu)));
    action->setCheckable(item.checked || item.checkBox || item.choice);
    action->setChecked(item.checked);
    action->setEnabled(item.enabled);
    action->setVisible(!item.hidden);
    action->setToolTip(item.toolTip ? qtText(*item.toolTip) : QString());
    if (widgetAction && !item.note) {
        if (auto* box = item.checkBox ? widgetAction->defaultWidget()->findChild<QCheckBox*>() : nullptr) {
            box->setText(qtText(item.title));
            box->setChecked(item.checked);
            box->setEnabled(item.enabled);
        } else if (auto* row = widgetAction->defaultWidget()) {
            row->setToolTip(action->toolTip());
            if (item.row) row->setAccessibleName(qtText(item.row->accessibilityLabel().value_or(std::string())));
            row->update();
        }
    }
}

} // namespace TavikDesktop
