#pragma once

// What the user sees of software updates: the settings rows (automatic checks on or off, and a
// check by hand, disabled while one runs) and the box that tells how a check ended. Main thread.

#include <QWidget>

#include <memory>

#include "updates/AppUpdater.hpp"

class QCheckBox;
class QLabel;
class QMessageBox;
class QPushButton;

namespace TavikDesktop {

class AppUpdateSettings final : public QWidget {
    Q_OBJECT
public:
    AppUpdateSettings(std::shared_ptr<AppUpdater> updater, const DesktopLocalization& localization,
                      QWidget* parent = nullptr);

    QCheckBox* automaticSwitch() const { return automatic_; }
    QPushButton* checkButton() const { return check_; }

private:
    // Shows the updater's current flags.
    void update();

    std::shared_ptr<AppUpdater> updater_;
    AppUpdater::Observation observation_;
    QCheckBox* automatic_;
    QPushButton* check_;
};

// A box, not modal, with the outcome's text; a downloaded update also offers to show its folder.
// The box deletes itself when closed.
QMessageBox* showUpdateOutcome(const AppUpdater::Outcome& outcome, const DesktopLocalization& localization);

} // namespace TavikDesktop
