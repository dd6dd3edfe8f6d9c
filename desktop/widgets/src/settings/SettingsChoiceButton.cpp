/*
 * Shows a picker's current choice as the button's title and fills a menu from the items of its
 * state object each time the button is clicked. Opening tells the state first, then rebuilds the
 * actions, then pops the menu up; a chosen action hands its index back to the state. Actions and
 * state items share one order, and both choosing and filtering depend on it. While the state is
 * tracking an open menu, updates and resizes leave the title alone.
 */
#include "settings/SettingsChoiceButton.hpp"

#include <cmath>

#include <QFontMetricsF>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QWidgetAction>

#include "common/WidgetText.hpp"

namespace TavikDesktop {

using Kind = SettingsChoiceItem::Kind;

namespace {

// The user's locale for the search; the POSIX locale compares accents, so it stands for English.
std::string searchLocale() {
    const QString name = QLocale().bcp47Name();
    return name.isEmpty() || name == QLatin1String("C") || name.startsWith(QLatin1String("en-US-posix"), Qt::CaseInsensitive)
               ? std::string("en")
               : name.toStdString();
}

} // namespace

SettingsChoiceButton::SettingsChoiceButton(std::shared_ptr<tavik::platform::MainExecutor> main,
                                           SettingsChoicePicker picker, double width, QWidget* parent)
    : QPushButton(parent), state_(std::move(main), std::move(picker)), menu_(new QMenu(this)),
      baseWidth_(static_cast<int>(width)) {
    setMinimumWidth(baseWidth_);
    setFixedHeight(pickerHeight);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(this, &QPushButton::clicked, this, &SettingsChoiceButton::showMenu);
    // Only the pointer to the search field is dropped here. The field itself stays in the menu
    // until the next fillMenu() clears it.
    connect(menu_, &QMenu::aboutToHide, this, [this] {
        state_.menuDidClose();
        search_ = nullptr;
    });
    update(state_.picker());
}

namespace {
constexpr int titleMargins = 24; // the button's frame and padding around its title
}

void SettingsChoiceButton::update(SettingsChoicePicker picker) {
    state_.update(std::move(picker));
    setAccessibleName(qtText(state_.picker().title));
    if (!state_.isTracking()) refreshButton();
}

QSize SettingsChoiceButton::sizeHint() const {
    // The advance rounded up: the elision cuts a title whose width is a fraction over its room.
    const int room = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(qtText(state_.buttonTitle()))));
    // With a base width of 180, a title 176.2 wide gives a room of 177 and a hint of 201. At that
    // width refreshButton() has 201 - 24 = 177 to draw in, so nothing is cut.
    return {std::max(baseWidth_, room + titleMargins), pickerHeight};
}

// Smaller than the size hint for a long title, so a tight row can narrow the button and have its
// title cut instead of overflowing.
QSize SettingsChoiceButton::minimumSizeHint() const { return {baseWidth_, pickerHeight}; }

void SettingsChoiceButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    if (!state_.isTracking()) refreshButton();
}

void SettingsChoiceButton::refreshButton() {
    // The title truncated at the tail to the button's width, when even its row's room is too little.
    const QString title = qtText(state_.buttonTitle());
    // The lower bound of 0 keeps a button narrower than its margins from asking for a negative
    // width.
    setText(fontMetrics().elidedText(title, Qt::ElideRight, std::max(0, width() - titleMargins)));
    setToolTip(qtText(state_.toolTip()));
    updateGeometry(); // a new title may want another width
}

void SettingsChoiceButton::showMenu() {
    // The state hears of the opening before fillMenu() reads its items. popup() returns at once,
    // so the search field gets the focus while the menu is open.
    state_.menuWillOpen();
    fillMenu();
    menu_->popup(mapToGlobal(QPoint(0, height())));
    if (search_) search_->setFocus();
}

void SettingsChoiceButton::fillMenu() {
    menu_->clear();
    search_ = nullptr;
    const auto& items = state_.items();
    std::vector<QAction*> actions;
    for (std::size_t index = 0; index < items.size(); ++index) {
        const SettingsChoiceItem& item = items[index];
        QAction* action = nullptr;
        switch (item.kind) {
        case Kind::search: {
            auto* field = new QLineEdit(menu_);
            field->setFixedSize(230, 26);
            field->setClearButtonEnabled(true);
            auto* holder = new QWidgetAction(menu_);
            holder->setDefaultWidget(field);
            menu_->addAction(holder);
            action = holder;
            search_ = field;
            break;
        }
        case Kind::separator: action = menu_->addSeparator(); break;
        default: {
            action = menu_->addAction(qtText(item.title));
            action->setCheckable(item.kind == Kind::choice);
            action->setChecked(state_.selectedIndex() == index);
            // The index is captured rather than the item, which is a reference into the state's
            // list and could dangle once that list changes.
            connect(action, &QAction::triggered, this, [this, index] {
                state_.choose(index);
                refreshButton();
            });
            break;
        }
        }
        action->setEnabled(item.enabled);
        action->setVisible(!item.hidden);
        actions.push_back(action);
    }
    if (search_) {
        // The actions are copied into the handler because it outlives this function. Typing only
        // hides or shows items that carry a value; the search field, separators and other rows
        // without one stay as they were. The double bound guards against the two lists differing
        // in length.
        connect(search_, &QLineEdit::textChanged, this, [this, actions](const QString& text) {
            state_.filter(text.toStdString(), searchLocale());
            const auto& filtered = state_.items();
            for (std::size_t index = 0; index < filtered.size() && index < actions.size(); ++index)
                if (filtered[index].value) actions[index]->setVisible(!filtered[index].hidden);
        });
    }
}

} // namespace TavikDesktop
