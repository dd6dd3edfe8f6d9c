/*
 * Shows a small window while a translation pair is prepared and passes the user's wishes back
 * through two callbacks, cancel and closed. present() creates the window and returns a WidgetView,
 * through which the preparation later shows the cancelling line or takes the window away. The
 * window deletes itself when closed, so the view holds only a guarded pointer to it. A close by
 * the user is reported once; a close through dismiss() is not, because the callbacks are cleared
 * first.
 */
#include "run/TranslationPreparationWidget.hpp"

#include <QCloseEvent>
#include <algorithm>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "common/WidgetText.hpp"

namespace TavikDesktop {

namespace {

// The preparation's handle on the window. The QPointer turns null once the window has deleted
// itself, so late calls do nothing, and destroying the handle closes a window that is still there.
class WidgetView final : public TranslationPreparationView {
public:
    explicit WidgetView(TranslationPreparationWidget* widget) : widget_(widget) {}
    ~WidgetView() override { close(); }
    void close() override {
        if (widget_) widget_->dismiss();
        widget_ = nullptr;
    }
    void cancelling(const std::string& line) override {
        if (widget_) widget_->showCancelling(line);
    }

private:
    QPointer<TranslationPreparationWidget> widget_;
};

} // namespace

TranslationPreparationWidget::TranslationPreparationWidget(const TranslationPreparationView::Content& content,
                                                           TranslationPreparationView::Actions actions)
    // Titled and closable only: neither resized nor minimised.
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      actions_(std::move(actions)) {
    setObjectName(QStringLiteral("tavik.translation-preparation"));
    setWindowTitle(qtText(content.title));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);
    layout->setAlignment(Qt::AlignCenter);
    progress_ = new QProgressBar(this);
    progress_->setRange(0, 0); // busy: how far an install has come is not known
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(8);
    title_ = new QLabel(qtText(content.title), this);
    pair_ = new QLabel(qtText(content.pair), this);
    QPalette secondary = pair_->palette();
    secondary.setColor(QPalette::WindowText, secondary.color(QPalette::PlaceholderText));
    pair_->setPalette(secondary);
    cancelling_ = new QLabel(this);
    cancelling_->setWordWrap(true);
    cancelling_->setAlignment(Qt::AlignHCenter);
    cancelling_->hide();
    cancel_ = new QPushButton(qtText(content.cancel), this);
    cancel_->setAutoDefault(false);
    // The bar and the cancelling line get no alignment and fill the width; the other parts are
    // centred at their own size.
    for (QWidget* part : std::initializer_list<QWidget*>{progress_, title_, pair_, cancelling_, cancel_})
        layout->addWidget(part, 0, part == progress_ || part == cancelling_ ? Qt::Alignment() : Qt::AlignHCenter);
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (actions_.cancel) actions_.cancel();
    });
    // A fixed width; as tall as the content needs, at least the window's own height.
    setFixedWidth(windowWidth);
    // A hint of 130 gives 150, a hint of 170 stays 170. The hidden cancelling line does not count
    // in the hint, which is why showCancelling() measures again.
    setFixedHeight(std::max(windowHeight, layout->sizeHint().height()));
}

std::unique_ptr<TranslationPreparationView> TranslationPreparationWidget::present(TranslationPreparationView::Content content,
                                                                                 TranslationPreparationView::Actions actions) {
    auto* widget = new TranslationPreparationWidget(content, std::move(actions));
    widget->setAttribute(Qt::WA_DeleteOnClose);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // On a free area of 1920 by 1080 at the origin the centre is (959, 539), so a window of
        // 380 by 150 goes to (769, 464).
        widget->move(area.center() - QPoint(widget->width() / 2, widget->height() / 2));
    }
    widget->show();
    widget->raise();
    widget->activateWindow();
    return std::make_unique<WidgetView>(widget);
}

// The callbacks must go before close(): closeEvent() then finds no `closed` to call, and the
// preparation does not hear of a close it asked for itself.
void TranslationPreparationWidget::dismiss() {
    actions_ = {};
    close();
}

void TranslationPreparationWidget::showCancelling(const std::string& line) {
    cancel_->setEnabled(false);
    cancelling_->setText(qtText(line));
    cancelling_->show();
    // As tall as the content needs now that the line is there.
    setFixedHeight(std::max(windowHeight, layout()->sizeHint().height()));
}

void TranslationPreparationWidget::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // Going through the button makes Escape obey its state: once showCancelling() has disabled
        // it, click() does nothing and no second cancel is sent.
        cancel_->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

// `closed` is moved to a local and the members are emptied before the call, so the callback may
// call dismiss() without destroying the function that is running or being reported again.
void TranslationPreparationWidget::closeEvent(QCloseEvent* event) {
    // Closed by the user: the preparation ends as cancelled and takes the window away itself.
    auto closed = std::move(actions_.closed);
    actions_ = {};
    event->accept();
    if (closed) closed();
}

} // namespace TavikDesktop
