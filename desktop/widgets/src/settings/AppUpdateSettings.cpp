/*
 * Connects two settings controls to the shared updater and shows how a check ended. The updater
 * holds the truth: clicks are passed to it as requests, and its observer callback makes update()
 * copy its flags back into the controls. The outcome box is independent of the settings rows and
 * is built from an outcome and the localization alone.
 */
#include "settings/AppUpdateSettings.hpp"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "common/WidgetText.hpp"

namespace TavikDesktop {

AppUpdateSettings::AppUpdateSettings(std::shared_ptr<AppUpdater> updater, const DesktopLocalization& localization,
                                     QWidget* parent)
    : QWidget(parent), updater_(std::move(updater)), automatic_(new QCheckBox(this)), check_(new QPushButton(this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* automaticRow = new QHBoxLayout();
    automaticRow->addWidget(new QLabel(localizedQtText("updates.automatic", localization), this));
    automaticRow->addStretch();
    automaticRow->addSpacing(12);
    automatic_->setAccessibleName(localizedQtText("updates.automatic", localization));
    automaticRow->addWidget(automatic_);
    // The row sits in a widget of its own because a layout cannot be given a minimum height;
    // setLayout() also moves the label and the switch into that widget.
    auto* automaticHolder = new QWidget(this);
    automaticHolder->setLayout(automaticRow);
    automaticHolder->setMinimumHeight(28);
    automaticRow->setContentsMargins(0, 0, 0, 0);
    column->addWidget(automaticHolder);

    auto* checkRow = new QHBoxLayout();
    auto* note = new QLabel(localizedQtText("updates.install_note", localization), this);
    note->setWordWrap(true);
    checkRow->addWidget(note, 1);
    checkRow->addSpacing(12);
    check_->setText(localizedQtText("updates.check", localization));
    checkRow->addWidget(check_);
    column->addLayout(checkRow);

    // The switch asks the updater; it shows the updater's value once the updater reports it.
    connect(automatic_, &QCheckBox::clicked, this, [this](bool on) {
        updater_->setAutomaticallyChecksForUpdates(on);
        // The click has already flipped the box, so this puts back the updater's value if the
        // request has not changed it. The connection uses clicked, which setChecked() does not
        // emit, so update() cannot set off another request.
        update();
    });
    connect(check_, &QPushButton::clicked, this, [this] { updater_->checkForUpdates(); });
    // The callback captures `this`, so the observation is kept as a member. It is declared after
    // updater_ and is therefore destroyed before this object's hold on the updater.
    observation_ = updater_->observe([this] { update(); });
    update();
}

// Hides QWidget::update(): a call in this class reads the updater's flags and does not ask for a
// repaint.
void AppUpdateSettings::update() {
    automatic_->setChecked(updater_->automaticallyChecksForUpdates());
    check_->setEnabled(updater_->canCheckForUpdates());
}

// Returns at once with the box on screen. The box has no parent and dies when closed, so a caller
// that keeps the pointer needs a guarded one.
QMessageBox* showUpdateOutcome(const AppUpdater::Outcome& outcome, const DesktopLocalization& localization) {
    const auto icon = outcome.kind == AppUpdater::Outcome::Kind::failed ? QMessageBox::Warning : QMessageBox::Information;
    // The title reuses the check button's text without its ellipsis character, U+2026.
    auto* box = new QMessageBox(icon, localizedQtText("updates.check", localization).remove(QChar(0x2026)),
                                qtText(AppUpdater::message(outcome, localization)), QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (outcome.kind == AppUpdater::Outcome::Kind::downloaded) {
        auto* show = box->addButton(localizedQtText("updates.show_folder", localization), QMessageBox::ActionRole);
        // For an archive at /tmp/a/x.zip this is /tmp/a. The lambda copies the string, so it does
        // not depend on `outcome` outliving this call.
        const QString folder = QFileInfo(qtText(outcome.path)).absolutePath();
        // Installing is the user's: the file manager opens on the verified archive's folder.
        QObject::connect(show, &QPushButton::clicked, box, [folder] { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); });
    }
    box->setModal(false);
    box->show();
    return box;
}

} // namespace TavikDesktop
