/*
 * Drives a pop-up of check boxes from the state kept in `popover_`. A box click goes to
 * `popover_.toggle()`, and `refreshState()` then copies the resulting titles, ticks and count back
 * to the widgets. However the pop-up gets hidden, the Hide event ends in `eventFilter()`, which
 * closes the popover, rebuilds the list and calls `didClose`.
 */
#include "settings/CandidateLanguageButton.hpp"

#include <QEvent>
#include <QScrollArea>
#include <QSignalBlocker>

#include "common/WidgetText.hpp"

namespace TavikDesktop {
namespace {

QRect frameRect(const CandidatePopoverFrame& frame) {
    return QRect(static_cast<int>(frame.x), static_cast<int>(frame.y), static_cast<int>(frame.width),
                 static_cast<int>(frame.height));
}

} // namespace

CandidateLanguageButton::CandidateLanguageButton(std::shared_ptr<DesktopModel> model, CandidateLanguagePopover::Settings settings,
                                                 std::vector<std::string> offered, QWidget* parent)
    : QPushButton(parent), popover_(std::move(model), std::move(settings), std::move(offered)) {
    setObjectName(QStringLiteral("candidates"));
    popup_ = new QFrame(this, Qt::Popup);
    popup_->setObjectName(QStringLiteral("candidatePopup"));
    popup_->installEventFilter(this);
    connect(this, &QPushButton::clicked, this, &CandidateLanguageButton::toggleShown);
    rebuildList();
}

CandidateLanguageButton::~CandidateLanguageButton() {
    // The pop-up is a child, deleted only by the base destructor when `popover_` is already gone;
    // its last events must not come here.
    popup_->removeEventFilter(this);
}

QCheckBox* CandidateLanguageButton::checkBox(const std::string& locale) const {
    auto it = checkBoxes_.find(locale);
    return it == checkBoxes_.end() ? nullptr : it->second;
}

// The popover takes the new locales at once; with the pop-up open, the rows wait for the rebuild
// on closing.
void CandidateLanguageButton::update(std::vector<std::string> offered) {
    popover_.update(std::move(offered));
    if (!popover_.isShown()) rebuildList();
}

void CandidateLanguageButton::toggleShown() {
    if (popover_.isShown()) {
        popup_->hide(); // the event filter hands the draft on
        return;
    }
    // Comes before the frame is shown: the event filter ignores a Hide while `isShown()` is false,
    // and the list is built from the layout of the opened popover.
    popover_.show();
    rebuildList();
    popup_->move(mapToGlobal(QPoint(0, height())));
    popup_->show();
}

bool CandidateLanguageButton::eventFilter(QObject* watched, QEvent* event) {
    // The `isShown()` test lets one opening be closed once. `didClose` runs last, so it finds the
    // draft handed on and the list rebuilt.
    if (watched == popup_ && event->type() == QEvent::Hide && popover_.isShown()) {
        popover_.closed();
        rebuildList();
        if (didClose) didClose();
    }
    return QPushButton::eventFilter(watched, event);
}

void CandidateLanguageButton::rebuildList() {
    const CandidatePopoverLayout& layout = popover_.layout();
    if (list_) {
        // Possibly inside one of its own events: gone once control returns to the loop.
        list_->hide();
        list_->deleteLater();
    }
    checkBoxes_.clear();
    list_ = new QWidget(popup_);
    popup_->setFixedSize(frameRect(layout.container).size());
    // The layout is unflipped: y counts up from the bottom edge of the container.
    const int containerHeight = static_cast<int>(layout.container.height);
    // In a container 300 high, a frame with y 10 and height 20 gets its top at 300 - 10 - 20 =
    // 270.
    auto flipped = [&](const CandidatePopoverFrame& frame) {
        QRect r = frameRect(frame);
        r.moveTop(containerHeight - r.top() - r.height());
        return r;
    };
    list_->setGeometry(0, 0, popup_->width(), containerHeight);
    count_ = new QLabel(list_);
    count_->setObjectName(QStringLiteral("candidateCount"));
    count_->setGeometry(flipped(layout.countLine));
    auto* scroll = new QScrollArea(list_);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setGeometry(flipped(layout.scrollArea));
    auto* rows = new QWidget;
    rows->setFixedSize(frameRect(layout.list).size());
    for (std::size_t i = 0; i < layout.locales.size(); ++i) {
        const std::string& locale = layout.locales[i];
        auto* box = new QCheckBox(rows);
        box->setObjectName(qtText(locale));
        box->setGeometry(frameRect(layout.checkBoxes[i])); // the list grows downwards
        // The locale is captured by value, as the layout may change later. `clicked` comes from
        // the user alone, so `setChecked()` in `refreshState()` does not toggle again.
        connect(box, &QCheckBox::clicked, this, [this, locale] {
            popover_.toggle(locale);
            refreshState();
        });
        checkBoxes_[locale] = box;
    }
    scroll->setWidget(rows);
    // A child created under a parent that is already visible stays hidden until it is shown
    // explicitly.
    list_->show();
    refreshState();
}

void CandidateLanguageButton::refreshState() {
    const CandidatePickerState& state = popover_.state();
    count_->setText(qtText(state.count));
    for (const CandidateCheckBox& entry : state.checkBoxes) {
        QCheckBox* box = checkBox(entry.locale);
        // The list is not rebuilt while the pop-up is open, so an entry may have no box here.
        if (!box) continue;
        const QSignalBlocker blocker(box);
        box->setText(qtText(entry.title));
        box->setChecked(entry.ticked);
        box->setEnabled(entry.enabled);
    }
    setText(qtText(state.buttonTitle));
    setAccessibleName(qtText(state.accessibilityLabel));
    setAccessibleDescription(qtText(state.accessibilityValue));
    setToolTip(qtText(state.accessibilityValue));
}

} // namespace TavikDesktop
