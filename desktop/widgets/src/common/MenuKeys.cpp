/*
 * Gives each non-empty action a QShortcut owned by the window, so that shortcut and connection
 * both end with it.
 */
#include "common/MenuKeys.hpp"

#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

namespace TavikDesktop {

void installMenuKeys(QWidget& window, MenuKeyActions actions) {
    const auto bind = [&window](QKeyCombination key, std::function<void()> action) {
        // Calling an empty std::function throws, so its key gets no shortcut at all.
        if (!action) return;
        auto* shortcut = new QShortcut(QKeySequence(key), &window);
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, &window, std::move(action));
    };
    bind(Qt::CTRL | Qt::Key_Q, std::move(actions.quit));
    bind(Qt::CTRL | Qt::Key_Comma, std::move(actions.openSettings));
}

} // namespace TavikDesktop
