#pragma once

// Shows the shortcut feedback's message: a small capsule with an icon, a title and an optional
// second line, centred near the top of the screen the pointer was on when the last shortcut fired.
// The panel is a frameless, always-on-top tool window on every workspace that never takes focus and
// lets every click through; it slides and fades in and out, and its capsule's width follows a new
// message over 0.24 s, unless motion is to be reduced. It is created at the first message and kept.
// A hide waits one event-loop turn and is dropped when a newer message arrived meanwhile
// (`visibilityToken`). Main thread only.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "shortcuts/ShortcutFeedback.hpp"

class QScreen;
class QVariantAnimation;
class QWindow;

namespace TavikDesktop {

class ShortcutFeedbackPanel;

class ShortcutFeedbackWindow : public std::enable_shared_from_this<ShortcutFeedbackWindow> {
public:
    // `reduceMotion` is asked at every show and hide; the shell passes the desktop's one rule.
    // `onEveryWorkspace` is given the panel's window once, as it is made, to keep it on every
    // workspace (the window system's side, which the shell owns).
    static std::shared_ptr<ShortcutFeedbackWindow> make(std::shared_ptr<ShortcutFeedback> feedback,
                                                        std::function<bool()> reduceMotion,
                                                        std::function<void(QWindow*)> onEveryWorkspace = nullptr);
    ~ShortcutFeedbackWindow();

    // Remembers the screen under the pointer, before a shortcut reaches the desktop model.
    void capturePointerScreen();

    QWidget* panel() const;
    // The capsule's width as drawn now, and the width of the current message it moves towards.
    double capsuleWidth() const;
    double messageCapsuleWidth() const;
    // The running change of the capsule's width, if any.
    const QVariantAnimation* widthAnimation() const;
    std::int64_t visibilityToken() const noexcept { return visibilityToken_; }
    bool hiding() const noexcept { return hiding_; }
    // What assistive technology was last asked to read.
    const QString& announcement() const noexcept { return announcement_; }

private:
    ShortcutFeedbackWindow(std::shared_ptr<ShortcutFeedback> feedback, std::function<bool()> reduceMotion,
                           std::function<void(QWindow*)> onEveryWorkspace);
    void show(const std::optional<ShortcutFeedback::Message>& message);
    void hide(std::int64_t token);
    QRect target() const;
    void animateIn(const QRect& target, bool reduce);
    void changeWidth(double from, bool reduce);

    std::shared_ptr<ShortcutFeedback> feedback_;
    std::function<bool()> reduceMotion_;
    std::function<void(QWindow*)> onEveryWorkspace_;
    std::unique_ptr<ShortcutFeedbackPanel> panel_;
    QPointer<QScreen> screen_;
    std::int64_t visibilityToken_ = 0;
    bool hiding_ = false;
    QString announcement_;
    QPointer<QVariantAnimation> animation_;
    QPointer<QVariantAnimation> widthAnimation_;
};

} // namespace TavikDesktop
