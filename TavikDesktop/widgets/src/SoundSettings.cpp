#include <QProcess>
#include <QStandardPaths>

#include "SettingsPageContext.hpp"

namespace TavikDesktop {

bool openSoundSettings(const std::string& anchor) {
    // Linux asks no permission to record; the nearest place is the sound server's volume control:
    // its input devices for the microphone, its recording streams for an application's audio.
    const QString program = QStandardPaths::findExecutable(QStringLiteral("pavucontrol"));
    if (program.isEmpty()) return false;
    const QString tab = anchor == "Privacy_Microphone" ? QStringLiteral("--tab=4") : QStringLiteral("--tab=2");
    return QProcess::startDetached(program, {tab});
}

} // namespace TavikDesktop
