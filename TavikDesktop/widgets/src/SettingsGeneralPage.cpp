/*
 * Builds the general page's widgets once per interface language and then keeps them in step with
 * the model, the working copy of the settings and the source lists. build() creates the groups and
 * ends with refresh(), which computes the rows from the current state and writes them into the
 * widgets. User actions change the state and lead back to refresh(), as does a change of the
 * source lists. Showing the page starts a new read of those lists, and destroying it detaches from
 * them and stops the read.
 */
#include "SettingsGeneralPage.hpp"

#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "AudioAccessSection.hpp"
#include "SettingsApplicationSection.hpp"
#include "SettingsAudioSource.hpp"
#include "WidgetText.hpp"

namespace TavikDesktop {
namespace {

// One access row: the title over the status line, then the buttons.
QWidget* accessRow(const QString& title, QLabel*& status, const std::vector<QPushButton*>& buttons) {
    // The row has no parent yet; the layout that takes it becomes responsible for it, and the
    // labels and buttons become its children. The new status label goes back through the reference
    // so that refresh() can write to it later.
    auto* row = new QWidget;
    row->setFixedHeight(52);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* text = new QVBoxLayout;
    text->setSpacing(4);
    text->addWidget(new QLabel(title));
    status = new QLabel;
    text->addWidget(status);
    layout->addLayout(text, 1);
    auto* column = new QVBoxLayout;
    column->setSpacing(8);
    for (QPushButton* button : buttons) {
        button->setFixedWidth(176);
        column->addWidget(button, 0, Qt::AlignRight);
    }
    layout->addLayout(column);
    return row;
}

// Only success and failure get a mark, so "Ready" becomes "✓ Ready" on success; the other states
// show the bare text.
QString statusText(const AudioAccessStatusLine& line) {
    switch (line.state.kind) {
    case AudioAccessCheckState::Kind::success: return QStringLiteral("✓ ") + qtText(line.text);
    case AudioAccessCheckState::Kind::failed: return QStringLiteral("! ") + qtText(line.text);
    default: return qtText(line.text);
    }
}

} // namespace

SettingsGeneralPage::SettingsGeneralPage(SettingsPageContext context, QWidget* parent)
    : SettingsSectionPage(std::move(context), "generalPage", parent) {
    // The callback holds a plain pointer to this page, which is why the destructor has to clear
    // it. It is set before build(), so no change of the lists after that goes unseen.
    if (context_.sources) context_.sources->didChange = [this] { refresh(); };
    build();
}

SettingsGeneralPage::~SettingsGeneralPage() {
    if (context_.sources) {
        // Cleared before the cancel, so that no notification can reach a page that is being torn
        // down.
        context_.sources->didChange = nullptr;
        context_.sources->cancel();
    }
}

void SettingsGeneralPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Each visit reloads the source lists.
    if (context_.sources) context_.sources->bumpGeneration();
}

// Runs again after a language change and then assigns the widget members anew, so pointers taken
// from the page's accessors before that must not be kept. Texts that depend on state are left
// blank here and filled by the refresh() at the end.
void SettingsGeneralPage::build() {
    QVBoxLayout* page = beginContent();

    QVBoxLayout* application = settingsGroup(page, text("settings.application"));
    language_ = picker("appLanguage");
    application->addWidget(settingsRow(text("settings.app_language"), language_));
    // The refresh() after the change sets the switch from the login item again, so a change that
    // did not take effect does not leave it in the clicked position. It also updates the approval
    // row and the issue.
    launchAtLogin_ = settingsSwitch(text("settings.launch_at_login"), [this](bool on) {
        if (context_.loginItem) context_.loginItem->setEnabled(on);
        refresh();
    });
    launchAtLogin_->setObjectName(QStringLiteral("launchAtLogin"));
    application->addWidget(settingsRow(text("settings.launch_at_login"), launchAtLogin_));
    approvalRow_ = new QWidget;
    auto* approval = new QHBoxLayout(approvalRow_);
    approval->setContentsMargins(0, 0, 0, 0);
    approval->addWidget(settingsNote(text("settings.login_approval")), 1);
    application->addWidget(approvalRow_);
    loginIssue_ = new QLabel;
    loginIssue_->setWordWrap(true);
    application->addWidget(loginIssue_);
    // Both the callback and the widget it returns may be null; the updates part is then left out.
    // Otherwise the layout takes the widget over.
    if (context_.updateSettings)
        if (QWidget* updates = context_.updateSettings()) application->addWidget(updates);

    // The application, note, device and error rows are all created here whatever the source is;
    // refresh() decides which of them show.
    QVBoxLayout* source = settingsGroup(page, text("settings.audio_source"));
    source_ = picker("source");
    source->addWidget(settingsRow(text("source.label"), source_));
    application_ = picker("application");
    applicationRow_ = settingsRow(text("source.application"), application_);
    applicationRow_->setMinimumHeight(0);
    source->addWidget(applicationRow_);
    singleSourceNote_ = settingsNote(text("source.single_only"));
    source->addWidget(singleSourceNote_);
    device_ = picker("inputDevice");
    deviceRow_ = settingsRow(text("source.input_device"), device_);
    deviceRow_->setMinimumHeight(0);
    source->addWidget(deviceRow_);
    errorRow_ = new QWidget;
    auto* error = new QHBoxLayout(errorRow_);
    error->setContentsMargins(0, 0, 0, 0);
    sourceError_ = new QLabel;
    sourceError_->setWordWrap(true);
    error->addWidget(sourceError_, 1);
    retry_ = new QPushButton(text("action.retry"));
    retry_->setObjectName(QStringLiteral("retry"));
    // The new read starts only after a turn of the main loop; its outcome arrives later through
    // didChange, which refreshes the page again.
    connect(retry_, &QPushButton::clicked, this, [this] {
        if (context_.sources) context_.sources->bumpGeneration();
        refresh();
    });
    error->addWidget(retry_);
    source->addWidget(errorRow_);

    auto* help = settingsHelpButton(text("access.help_title"),
                                    text("access.help_microphone") + QStringLiteral("\n\n") + text("access.help_system") +
                                        QStringLiteral("\n\n") + text("access.help_missing") + QStringLiteral("\n\n") +
                                        text("access.retry_note"));
    QVBoxLayout* access = settingsGroup(page, text("settings.audio_permissions"), help);
    microphoneButton_ = new QPushButton;
    microphoneButton_->setObjectName(QStringLiteral("microphoneAccess"));
    access->addWidget(accessRow(text("source.microphone"), microphoneStatus_, {microphoneButton_}));
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    access->addWidget(divider);
    systemButton_ = new QPushButton;
    systemButton_->setObjectName(QStringLiteral("systemAccess"));
    systemSettings_ = new QPushButton;
    access->addWidget(accessRow(text("settings.system_application_audio"), systemStatus_, {systemButton_, systemSettings_}));
    accessError_ = new QLabel;
    accessError_->setWordWrap(true);
    access->addWidget(accessError_);
    // The handlers get the settings as they are at the click, not as they were when the page was
    // built. settingsError_ is handed over here and by the settings button, and the refresh() that
    // follows shows what it holds.
    connect(microphoneButton_, &QPushButton::clicked, this, [this] {
        pressMicrophoneButton(*context_.model, context_.settings().configuration, context_.openAudioSettings, settingsError_);
        refresh();
    });
    connect(systemButton_, &QPushButton::clicked, this, [this] {
        pressSystemButton(*context_.model, context_.settings().configuration);
        refresh();
    });
    connect(systemSettings_, &QPushButton::clicked, this, [this] {
        openAudioSettings(*context_.model, "Privacy_ScreenCapture", context_.openAudioSettings, settingsError_);
        refresh();
    });
    // Takes up the spare height, so the groups stay together at the top.
    page->addStretch(1);
    refresh();
}

void SettingsGeneralPage::refresh() {
    // build() calls refresh() itself, so this call has nothing left to do afterwards.
    // languageChanged() must be false in that inner call, or the two would call each other without
    // end.
    if (languageChanged()) {
        build(); // every text anew, in the new interface language
        return;
    }
    const DesktopLocalization localization = context_.model->localization();
    // One snapshot serves this whole pass. The callbacks below outlive it and ask context_ for the
    // settings again when they run.
    const AppPreferences settings = context_.settings();

    // Without a login item the rows are computed from this one, which reports notFound and whose
    // actions do nothing; the switch is disabled further down.
    static const LoginItemController noLoginItem([] { return LoginItemController::Status::notFound; }, [] {}, [] {});
    const ApplicationSectionRows app = applicationSectionRows(context_.model->preferences().appLanguage,
                                                              context_.loginItem ? *context_.loginItem : noLoginItem, localization);
    // The getter holds a copy of the value computed in this pass, so the picker shows a new value
    // only after another refresh() gives it a new getter. The other pickers work the same way.
    language_->setPicker({localizedText("settings.app_language", localization), [value = app.language] { return value; },
                          [this](const std::string& raw) {
                              // Stored at once in the model, outside the working copy.
                              context_.model->setAppLanguage(appLanguageFromRaw(raw));
                              // If the pick changed the interface language, this call is where the
                              // page gets rebuilt.
                              refresh();
                          },
                          app.languages});
    {
        // Without the blocker, setChecked() could run the switch's own handler, which writes to
        // the login item and calls refresh() again.
        const QSignalBlocker blocker(launchAtLogin_);
        launchAtLogin_->setChecked(app.launchAtLogin);
    }
    launchAtLogin_->setEnabled(context_.loginItem != nullptr);
    approvalRow_->setVisible(app.approvalRow);
    loginIssue_->setVisible(app.loginIssue.has_value());
    if (app.loginIssue) loginIssue_->setText(qtText(app.loginIssue->message(localization)));

    static const std::vector<ApplicationChoice> noApplications;
    static const std::vector<AudioInputDevice> noDevices;
    const auto& sources = context_.sources;
    // Without a sources object the rows see empty lists, no error and no loading.
    const AudioSourceRows rows =
        audioSourceRows(settings, sources ? sources->applications() : noApplications, sources ? sources->devices() : noDevices,
                        sources ? sources->error() : std::nullopt, sources ? sources->loading() : false, localization);
    source_->setPicker({localizedText("source.label", localization), [value = rows.source] { return value; },
                        [this](const std::string& choice) {
                            // The applications are looked up at the moment of the pick, since
                            // choosing "app" stores the first one listed: from "mic", with
                            // "/usr/bin/player" listed first, the source becomes "system" and the
                            // application "/usr/bin/player".
                            edit([&](AppPreferences& s) {
                                setSettingsSourceChoice(s.configuration, choice,
                                                        context_.sources ? context_.sources->applications() : noApplications);
                            });
                        },
                        rows.sources});
    applicationRow_->setVisible(rows.applicationRow);
    // The picker is set up only while its row shows; a hidden one keeps its former contents until
    // the row returns.
    if (rows.applicationRow) {
        SettingsChoicePicker picker{localizedText("source.application", localization), [value = rows.application] { return value; },
                                    [this](const std::string& id) { edit([&](AppPreferences& s) { setSettingsApplication(s.configuration, id); }); },
                                    rows.applications};
        picker.placeholder = localizedText("source.choose_app", localization);
        picker.otherTitle = localizedText("application.other", localization);
        picker.chooseOther = context_.chooseApplication;
        // Reloads the applications first and builds the choices from the result, with the settings
        // of that moment. Only the localization is a copy from this pass.
        picker.refresh = [this, localization] {
            if (context_.sources) context_.sources->reloadApplications();
            return settingsApplicationChoices(context_.settings().configuration,
                                              context_.sources ? context_.sources->applications() : noApplications, localization);
        };
        application_->setPicker(std::move(picker));
    }
    singleSourceNote_->setVisible(rows.singleSourceNote);
    deviceRow_->setVisible(rows.deviceRow);
    if (rows.deviceRow) {
        SettingsChoicePicker picker{localizedText("source.input_device", localization), [value = rows.device] { return value; },
                                    [this](const std::string& uid) { edit([&](AppPreferences& s) { setSettingsMicrophone(s, uid); }); },
                                    rows.devices};
        // refreshDevices() reads on the main thread, so the choices returned here already include
        // its result; the background refresh would deliver too late for them. If the read fails,
        // the earlier devices stay on offer.
        picker.refresh = [this, localization] {
            if (context_.sources) context_.sources->refreshDevices();
            return settingsDeviceChoices(context_.settings(), context_.sources ? context_.sources->devices() : noDevices,
                                         localization);
        };
        device_->setPicker(std::move(picker));
    }
    errorRow_->setVisible(rows.sourceError.has_value());
    // The text is written only when there is an issue; otherwise the hidden label keeps its old
    // one.
    if (rows.sourceError) sourceError_->setText(qtText(rows.sourceError->message(localization)));
    retry_->setEnabled(rows.retryEnabled);

    const AudioAccessRows access = audioAccessRows(*context_.model, settings.configuration, localization);
    microphoneStatus_->setText(statusText(access.microphone));
    microphoneStatus_->setToolTip(qtText(access.microphone.toolTip));
    microphoneButton_->setText(qtText(access.microphoneButton));
    microphoneButton_->setEnabled(access.microphoneButtonEnabled);
    systemStatus_->setText(statusText(access.system));
    // A failure's details sit in the status line's tool tip.
    systemStatus_->setToolTip(access.system.state.issue ? qtText(access.system.state.issue->message(localization))
                                                        : qtText(access.system.toolTip));
    // Must come after the plain tool tip set above, which it replaces when the microphone check
    // has an issue.
    if (access.microphone.state.issue) microphoneStatus_->setToolTip(qtText(access.microphone.state.issue->message(localization)));
    systemButton_->setText(qtText(access.systemButton));
    systemButton_->setEnabled(access.systemButtonEnabled);
    systemSettings_->setText(qtText(access.settingsButton));
    // Nothing in refresh() resets settingsError_, so the message stays visible across refreshes
    // for as long as it holds an issue.
    accessError_->setVisible(settingsError_.has_value());
    if (settingsError_) accessError_->setText(qtText(settingsError_->message(localization)));
}

// With a parent, Qt deletes the page together with it; with null, the caller owns the page until
// it is given one.
SettingsGeneralPage* makeGeneralPage(SettingsPageContext context, QWidget* parent) {
    return new SettingsGeneralPage(std::move(context), parent);
}

} // namespace TavikDesktop
