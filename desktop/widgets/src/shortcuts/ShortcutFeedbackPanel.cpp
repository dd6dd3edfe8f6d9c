/*
 * Shows shortcut feedback as a small capsule in a frameless window that takes no input, and slides
 * and fades it in and out. The window object subscribes to the feedback's change callback: a
 * message places, paints and announces the panel, while an empty one posts a hide to the event
 * loop. A visibility token, raised on every change, lets a late hide find out that a newer change
 * has overtaken it. The screen is chosen separately by capturePointerScreen(), and placement uses
 * the primary screen while none is captured.
 */
#include "shortcuts/ShortcutFeedbackPanel.hpp"

#include <QAccessible>
#include <QCursor>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QVariantAnimation>

#include <cmath>
#include <vector>

#include "shortcuts/ShortcutFeedbackPlacement.hpp"
#include "common/WidgetText.hpp"

namespace TavikDesktop {

using Message = ShortcutFeedback::Message;

// The panel's surface: draws the capsule of the current message.
class ShortcutFeedbackPanel : public QWidget {
public:
    ShortcutFeedbackPanel()
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput |
                               Qt::WindowDoesNotAcceptFocus) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_X11NetWmWindowTypeNotification);
        setFocusPolicy(Qt::NoFocus);
        setObjectName(QStringLiteral("tavik.shortcut-feedback"));
        // The widget keeps this full size for every message and the capsule is drawn centred
        // inside it, so a change of width needs a repaint but no window resize.
        setFixedSize(static_cast<int>(FeedbackFrame::width), static_cast<int>(FeedbackFrame::height));
        titleFont_.setPixelSize(13);
        titleFont_.setWeight(QFont::Medium);
        detailFont_.setPixelSize(11);
    }

    std::optional<Message> message;
    // The width drawn; it follows the message's own through the width animation.
    double shownWidth = 0;

    // The width the current message asks for, measured with the same two fonts paintEvent() uses;
    // the width on screen may still be on its way there.
    double capsuleWidth() const {
        if (!message) return 0;
        const double title = QFontMetricsF(titleFont_).horizontalAdvance(qtText(message->title));
        const double detail = message->detail.empty() ? 0 : QFontMetricsF(detailFont_).horizontalAdvance(qtText(message->detail));
        return feedbackCapsuleWidth(title, detail, message->style);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!message) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double width = shownWidth;
        const QRectF capsule((this->width() - width) / 2, (height() - feedbackCapsuleHeight) / 2, width, feedbackCapsuleHeight);
        // No blur behind windows on X11: the capsule is opaque with a faint outline.
        QPainterPath shape;
        shape.addRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
        painter.fillPath(shape, palette().color(QPalette::Window));
        QColor outline = palette().color(QPalette::WindowText);
        outline.setAlphaF(0.12);
        painter.setPen(QPen(outline, 1));
        painter.drawPath(shape);
        // Set after the outline is drawn, since clipping to the same path would cut away the outer
        // half of the stroke. From here on it keeps the icon and text inside a capsule that is
        // still narrower than its message.
        painter.setClipPath(shape);

        const QRectF icon(capsule.left() + 16, capsule.center().y() - 7, 14, 14);
        paintIcon(painter, icon);
        // The text starts 40 pixels from the capsule's left edge: 16 of margin, 14 of icon and 10
        // of gap.
        const double textLeft = icon.right() + 10;
        const QRectF text(textLeft, capsule.top(), capsule.right() - feedbackTrailing(message->style) - textLeft, capsule.height());
        const bool twoLines = !message->detail.empty();
        const double titleHeight = QFontMetricsF(titleFont_).height();
        // Includes the 2 pixel gap between the lines, so both are centred as one block. With a
        // title of 16 and a detail of 13 the block is 31 high: the title starts 15.5 above the
        // centre and the detail 2 below the title's end.
        const double detailHeight = twoLines ? QFontMetricsF(detailFont_).height() + 2 : 0;
        QRectF title(text.left(), text.center().y() - (titleHeight + detailHeight) / 2, text.width(), titleHeight);
        painter.setFont(titleFont_);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(titleFont_).elidedText(qtText(message->title), Qt::ElideRight, title.width()));
        if (twoLines) {
            QRectF detail(text.left(), title.bottom() + 2, text.width(), detailHeight - 2);
            painter.setFont(detailFont_);
            painter.setPen(palette().color(QPalette::PlaceholderText));
            painter.drawText(detail, Qt::AlignLeft | Qt::AlignVCenter,
                             QFontMetricsF(detailFont_).elidedText(qtText(message->detail), Qt::ElideRight, detail.width()));
        }
    }

private:
    // Needs a message, which paintEvent() has checked. The states differ in shape as well as
    // colour in part: enabled is a disc, disabled a rounded square, failure a larger disc with an
    // exclamation mark.
    void paintIcon(QPainter& painter, const QRectF& box) {
        const QRectF dot(box.center().x() - 4, box.center().y() - 4, 8, 8);
        painter.setPen(Qt::NoPen);
        switch (message->style) {
        case Message::Style::progress: {
            painter.setPen(QPen(QColor(0x0a, 0x84, 0xff), 2, Qt::SolidLine, Qt::RoundCap));
            // Qt counts arcs in sixteenths of a degree, and a negative span runs clockwise: from
            // twelve o'clock through 270 degrees to nine o'clock, leaving the upper left quarter
            // open. The box is inset by 1 so that the 2 pixel stroke stays inside it.
            painter.drawArc(box.adjusted(1, 1, -1, -1), 90 * 16, -270 * 16);
            break;
        }
        case Message::Style::enabled: painter.setBrush(QColor(0x34, 0xc7, 0x59)); painter.drawEllipse(dot); break;
        case Message::Style::disabled: {
            QColor red(0xff, 0x3b, 0x30);
            red.setAlphaF(0.8);
            painter.setBrush(red);
            painter.drawRoundedRect(dot, 2, 2);
            break;
        }
        case Message::Style::information: painter.setBrush(QColor(0x0a, 0x84, 0xff)); painter.drawEllipse(dot); break;
        case Message::Style::failure: {
            painter.setBrush(QColor(0xff, 0x3b, 0x30));
            painter.drawEllipse(box);
            painter.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(QPointF(box.center().x(), box.top() + 3.5), QPointF(box.center().x(), box.center().y() + 1));
            painter.drawPoint(QPointF(box.center().x(), box.bottom() - 3.5));
            break;
        }
        }
    }

    QFont titleFont_;
    QFont detailFont_;
};

namespace {

// A screen as the placement sees it: y grows upwards, so Qt's downward y changes sign.
FeedbackScreen placementScreen(const QScreen& screen) {
    // The origin becomes the lower left corner. A screen at y 0 that is 1080 high gets y -1080,
    // and with a 32 pixel bar at its top the available area's upper edge becomes -32.
    const QRect whole = screen.geometry(), available = screen.availableGeometry();
    return {double(whole.x()), -double(whole.y() + whole.height()), double(whole.width()), double(whole.height()),
            -double(available.y()), 0};
}

} // namespace

ShortcutFeedbackWindow::ShortcutFeedbackWindow(std::shared_ptr<ShortcutFeedback> feedback, std::function<bool()> reduceMotion,
                                               std::function<void(QWindow*)> onEveryWorkspace)
    : feedback_(std::move(feedback)), reduceMotion_(std::move(reduceMotion)), onEveryWorkspace_(std::move(onEveryWorkspace)) {}

std::shared_ptr<ShortcutFeedbackWindow> ShortcutFeedbackWindow::make(std::shared_ptr<ShortcutFeedback> feedback,
                                                                     std::function<bool()> reduceMotion,
                                                                     std::function<void(QWindow*)> onEveryWorkspace) {
    std::shared_ptr<ShortcutFeedbackWindow> window(
        new ShortcutFeedbackWindow(std::move(feedback), std::move(reduceMotion), std::move(onEveryWorkspace)));
    // The callback is attached here and not in the constructor because a weak pointer needs an
    // owning shared pointer first. It is weak because the window owns the feedback, and a strong
    // capture would keep both alive in a cycle.
    std::weak_ptr<ShortcutFeedbackWindow> weak = window;
    window->feedback_->didChange = [weak] {
        if (auto self = weak.lock()) self->show(self->feedback_->message());
    };
    return window;
}

ShortcutFeedbackWindow::~ShortcutFeedbackWindow() {
    if (animation_) animation_->stop();
    if (widthAnimation_) widthAnimation_->stop();
    // The feedback can outlive this window through its other owners. It has a single callback
    // slot, so one window at a time should be attached to it.
    feedback_->didChange = nullptr;
}

// Null until the first message, as show() creates the panel on demand.
QWidget* ShortcutFeedbackWindow::panel() const {
    return panel_.get();
}

double ShortcutFeedbackWindow::capsuleWidth() const { return panel_ ? panel_->shownWidth : 0; }

double ShortcutFeedbackWindow::messageCapsuleWidth() const { return panel_ ? panel_->capsuleWidth() : 0; }

const QVariantAnimation* ShortcutFeedbackWindow::widthAnimation() const { return widthAnimation_.data(); }

void ShortcutFeedbackWindow::capturePointerScreen() {
    const auto screens = QGuiApplication::screens();
    std::vector<FeedbackScreen> placed;
    for (const QScreen* screen : screens) placed.push_back(placementScreen(*screen));
    QScreen* primary = QGuiApplication::primaryScreen();
    // The pointer's pixel, by its centre, in upward y.
    const QPoint pointer = QCursor::pos();
    // Half a pixel keeps the point off the edges between screens: pixel row 1080, the first of a
    // screen below a 1080 high one, becomes -1080.5 and lies clearly under the edge at -1080.
    const auto chosen = pointerScreen(placed, pointer.x() + 0.5, -(pointer.y() + 0.5),
                                      primary ? std::optional(placementScreen(*primary)) : std::nullopt);
    screen_ = nullptr;
    // `placed` has the same order as `screens`, so the index leads back to the Qt screen. Of
    // screens with equal geometry the first is taken; without a match the primary screen is used.
    for (qsizetype i = 0; chosen && i < screens.size() && !screen_; ++i)
        if (placed[static_cast<std::size_t>(i)] == *chosen) screen_ = screens[i];
    if (!screen_) screen_ = primary;
}

QRect ShortcutFeedbackWindow::target() const {
    QScreen* screen = screen_ ? screen_.data() : QGuiApplication::primaryScreen();
    if (!screen) return panel_->geometry();
    const auto frame = feedbackFrame(placementScreen(*screen));
    // The placement gives the lower edge in upward y; adding the height gives the top edge, and
    // the sign change returns to Qt's y. A y of -200 with a height of 60, say, gives a top of 140.
    return QRect(static_cast<int>(std::lround(frame.x)), static_cast<int>(std::lround(-(frame.y + FeedbackFrame::height))),
                 static_cast<int>(FeedbackFrame::width), static_cast<int>(FeedbackFrame::height));
}

void ShortcutFeedbackWindow::show(const std::optional<Message>& message) {
    // Taking a new token invalidates any hide that is posted or still fading.
    const auto token = ++visibilityToken_;
    if (!message) {
        std::weak_ptr<ShortcutFeedbackWindow> weak = weak_from_this();
        // Hiding waits for the event loop, so a message that directly follows an empty one keeps
        // the panel up without a flicker. If the empty one took token 2 and the next message token
        // 3, the posted hide sees 3 and does nothing. The panel keeps its old message meanwhile,
        // as the fade would otherwise have nothing to paint.
        QTimer::singleShot(0, [weak, token] {
            auto self = weak.lock();
            if (self && self->visibilityToken_ == token) self->hide(token);
        });
        return;
    }
    const bool reduce = reduceMotion_ && reduceMotion_();
    const bool made = !panel_;
    if (made) {
        panel_ = std::make_unique<ShortcutFeedbackPanel>();
        // Creates the native window before the first show, so that windowHandle() has a window to
        // pass to the workspace hook.
        panel_->createWinId();
        if (onEveryWorkspace_) onEveryWorkspace_(panel_->windowHandle());
    }
    // Both values are read before the message is replaced: afterwards the comparison would always
    // hold.
    const bool same = panel_->message == message;
    const double fromWidth = panel_->shownWidth;
    panel_->message = message;
    // The capsule's width follows a new message; its content changes at once.
    if (made) panel_->shownWidth = panel_->capsuleWidth();
    else if (!same) changeWidth(fromWidth, reduce);
    panel_->update();
    const bool wasHiding = hiding_;
    hiding_ = false;
    const auto goal = target();
    if (panel_->isVisible()) {
        // A panel caught while fading out returns from where it is. One that is fully shown, or
        // still coming in, jumps to its place at full opacity.
        if (wasHiding) animateIn(goal, reduce);
        else {
            if (animation_) animation_->stop();
            panel_->setGeometry(goal);
            panel_->setWindowOpacity(1);
        }
    } else {
        // A hidden panel starts 6 pixels above its place and transparent, and animateIn() brings
        // it down from there.
        panel_->setGeometry(reduce ? goal : goal.translated(0, -6));
        panel_->setWindowOpacity(reduce ? 1 : 0);
        panel_->show();
        panel_->raise();
        animateIn(goal, reduce);
    }
    // An unchanged message is not announced to assistive technology again.
    if (!same) {
        announcement_ = qtText(feedbackAnnouncement(*message));
        panel_->setAccessibleName(announcement_);
        QAccessibleEvent alert(panel_.get(), QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
}

// Expects the panel to hold the new message already. `from` is the width last drawn, possibly
// midway through an earlier change, so the capsule does not jump: going from 180 to 240, it is 210
// wide after half the time.
void ShortcutFeedbackWindow::changeWidth(double from, bool reduce) {
    if (widthAnimation_) widthAnimation_->stop();
    const double to = panel_->capsuleWidth();
    if (reduce || !panel_->isVisible()) {
        panel_->shownWidth = to;
        return;
    }
    auto* animation = new QVariantAnimation(panel_.get());
    animation->setDuration(240);
    animation->setEasingCurve(QEasingCurve::InOutCubic);
    animation->setStartValue(from);
    animation->setEndValue(to);
    QObject::connect(animation, &QVariantAnimation::valueChanged, panel_.get(), [panel = panel_.get()](const QVariant& value) {
        panel->shownWidth = value.toDouble();
        panel->update();
    });
    panel_->shownWidth = from;
    widthAnimation_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Starts from the panel's present position and opacity, which serves both a fresh panel and one
// whose fade-out was interrupted.
void ShortcutFeedbackWindow::animateIn(const QRect& goal, bool reduce) {
    if (animation_) animation_->stop();
    if (reduce) {
        panel_->setGeometry(goal);
        panel_->setWindowOpacity(1);
        return;
    }
    const QRect from = panel_->geometry();
    const double opacity = panel_->windowOpacity();
    auto* animation = new QVariantAnimation(panel_.get());
    animation->setDuration(240);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    QObject::connect(animation, &QVariantAnimation::valueChanged, panel_.get(), [panel = panel_.get(), from, goal, opacity](const QVariant& value) {
        const double t = value.toDouble();
        panel->move(from.topLeft() + (goal.topLeft() - from.topLeft()) * t);
        // Covers the remaining opacity only: starting at 0.4, it is 0.7 when t is 0.5.
        panel->setWindowOpacity(opacity + (1 - opacity) * t);
    });
    animation_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void ShortcutFeedbackWindow::hide(std::int64_t token) {
    if (!panel_ || !panel_->isVisible()) return;
    // Stays set until the fade ends, which is how show() tells a leaving panel from a settled one.
    hiding_ = true;
    if (animation_) animation_->stop();
    if (reduceMotion_ && reduceMotion_()) {
        panel_->hide();
        hiding_ = false;
        return;
    }
    const QRect from = panel_->geometry();
    auto* animation = new QVariantAnimation(panel_.get());
    animation->setDuration(180);
    animation->setEasingCurve(QEasingCurve::InCubic);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    QObject::connect(animation, &QVariantAnimation::valueChanged, panel_.get(), [panel = panel_.get(), from](const QVariant& value) {
        const double t = value.toDouble();
        // Rises by up to 4 pixels while fading: at t 0.5 the panel is 2 pixels up and half
        // transparent.
        panel->move(from.topLeft() - QPoint(0, static_cast<int>(std::lround(4 * t))));
        panel->setWindowOpacity(1 - t);
    });
    std::weak_ptr<ShortcutFeedbackWindow> weak = weak_from_this();
    QObject::connect(animation, &QVariantAnimation::finished, panel_.get(), [weak, token] {
        auto self = weak.lock();
        if (!self || self->visibilityToken_ != token) return; // a newer message keeps the panel
        self->panel_->hide();
        self->hiding_ = false;
    });
    animation_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace TavikDesktop
