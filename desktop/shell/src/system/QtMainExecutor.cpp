#include "system/QtMainExecutor.hpp"

#include <QCoreApplication>
#include <QThread>
#include <memory>

namespace TavikDesktop {

void QtMainExecutor::post(tavik::platform::Work work) {
    auto* app = QCoreApplication::instance();
    if (!app) return; // no loop will ever run it
    // Qt copies the functor; the work itself is move-only.
    auto shared = std::make_shared<tavik::platform::Work>(std::move(work));
    QMetaObject::invokeMethod(app, [shared] { (*shared)(); }, Qt::QueuedConnection);
}

bool QtMainExecutor::runningInThisThread() const {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace TavikDesktop
