/*
 * Builds the general settings page, with groups for the application, the audio source and audio
 * access, and keeps it in step with the settings view and the model. build() creates the widgets
 * and ends in refresh(), which works out the rows from the current state and writes them into
 * those widgets; a change of interface language builds them anew. Input travels the other way:
 * handlers change the model, the edited settings or the login item. Two free functions open the
 * sound settings and the program's folder, returning an issue on failure and nothing on success.
 */
#include "settings/SettingsGeneralPage.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QToolButton>
#include <QUrl>
#include <QProcess>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QToolTip>

#include "access/SoundSettings.hpp"
#include "catalogue/DesktopApplications.hpp"
#include "environment/ProcessEnvironment.h"
#include "model/DesktopModel.hpp"
#include "settings/SettingsApplicationSection.hpp"
#include "settings/SettingsAudioSource.hpp"
#include "common/WidgetText.hpp"

namespace TavikDesktop {

// Gives startSoundSettings() its two ways to reach the system. Mind that an empty result means
// opposite things: from find it says that the program does not exist, from start that it was
// launched without an error.
std::optional<DesktopIssue> openSoundSettings(const std::string& anchor) {
    ProgramLauncher launcher;
    launcher.find = [](const std::string& program) -> std::optional<std::string> {
        const QString path = QStandardPaths::findExecutable(qtText(program));
        if (path.isEmpty()) return std::nullopt;
        return path.toStdString();
    };
    launcher.start = [](const std::string& path, const std::vector<std::string>& arguments) -> std::optional<std::string> {
        QProcess process;
        process.setProgram(qtText(path));
        QStringList list;
        for (const std::string& argument : arguments) list << qtText(argument);
        process.setArguments(list);
        // Started detached, the program keeps running after the local QProcess is destroyed at the
        // end of this function.
        if (process.startDetached()) return std::nullopt;
        return process.errorString().toStdString();
    };
    // An unset variable gives an empty string here, so soundSettingsCommands() must cope with an
    // unknown desktop.
    const std::string desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toStdString();
    return startSoundSettings(soundSettingsCommands(desktop, anchor), launcher);
}

std::optional<DesktopIssue> revealInstalledProgram() {
    const std::map<std::string, std::string> environment = tavik::platform::processEnvironment();
    const auto path = environment.find("PATH");
    // The fixed search path stands in only when PATH is missing altogether; a PATH that is set but
    // empty is passed on as it is.
    const std::filesystem::path location =
        installedProgramLocation(applicationFolders(environment), QCoreApplication::applicationFilePath().toStdString(),
                                 path == environment.end() ? std::string("/usr/local/bin:/usr/bin:/bin") : path->second);
    // The folder is opened, not the file, because opening the file would hand it to whatever
    // handles its type. For a program at /usr/bin/name the folder is /usr/bin, while a failure
    // names the whole path.
    const QString folder = qtText(location.parent_path().string());
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) return std::nullopt;
    return DesktopIssue{"reveal_app", {{"path", location.string()}}};
}

namespace {

// The audio-access group's help: what each row needs, and a way to find this program's files.
QToolButton* audioAccessHelp(const std::function<QString(const char*)>& text, const DesktopLocalization& localization,
                             const std::function<std::optional<DesktopIssue>()>& revealProgram) {
    // Made without a parent: the group that receives the button puts it in its title line and so
    // takes ownership. The popover is a child of the button and is destroyed with it.
    auto* button = new QToolButton;
    button->setObjectName(QStringLiteral("audioAccessHelp"));
    button->setText(QStringLiteral("?"));
    button->setAccessibleName(text("access.help_title"));
    auto* popover = new QFrame(button, Qt::Popup);
    popover->setFixedWidth(360);
    popover->setAttribute(Qt::WA_NoMouseReplay); // a click on the button only closes it
    auto* layout = new QVBoxLayout(popover);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    auto* title = new QLabel(text("access.help_title"));
    QFont font = title->font();
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    layout->addWidget(title);
    for (const char* key : {"access.help_microphone", "access.help_system", "access.help_missing"}) {
        auto* line = new QLabel(text(key));
        line->setWordWrap(true);
        layout->addWidget(line);
    }
    auto* reveal = new QPushButton(text("access.reveal_app"));
    reveal->setObjectName(QStringLiteral("revealApp"));
    auto* revealError = new QLabel;
    // The message may contain a path, and plain text keeps characters such as < from being read as
    // markup.
    revealError->setTextFormat(Qt::PlainText);
    revealError->setWordWrap(true);
    revealError->setVisible(false);
    // The localization and the reveal function are copied into the handler, since the references
    // passed in need not last until a click.
    QObject::connect(reveal, &QPushButton::clicked, popover, [popover, revealError, localization, revealProgram] {
        if (!revealProgram) return;
        const std::optional<DesktopIssue> failure = revealProgram();
        // A later success hides an earlier error. The popover is resized either way, because the
        // label changes its height as it comes and goes.
        revealError->setVisible(failure.has_value());
        if (failure) revealError->setText(qtText(failure->message(localization)));
        popover->adjustSize();
    });
    layout->addWidget(reveal, 0, Qt::AlignLeft);
    layout->addWidget(revealError);
    auto* retry = new QLabel(text("access.retry_note"));
    retry->setWordWrap(true);
    layout->addWidget(retry);
    // The button works as a toggle. The position is worked out at each opening, since the window
    // may have moved since the last one.
    QObject::connect(button, &QToolButton::clicked, popover, [button, popover] {
        if (popover->isVisible()) {
            popover->hide();
            return;
        }
        popover->move(button->mapToGlobal(QPoint(0, button->height())));
        // Wrapped lines need the height that their fixed width gives them.
        popover->adjustSize();
        popover->show();
    });
    return button;
}

// A status line whose link shows the details as a tooltip under the label. The text is read from
// the "details" property at the click, so it is whatever showStatus() stored last.
QLabel* statusLabel() {
    auto* label = new QLabel;
    label->setTextFormat(Qt::RichText);
    QObject::connect(label, &QLabel::linkActivated, label, [label] {
        QToolTip::showText(label->mapToGlobal(label->rect().bottomLeft()), label->property("details").toString(), label);
    });
    return label;
}

// One access row: the title over the status line, then the buttons, 52 points high.
QWidget* accessRow(const QString& title, QWidget*& progress, QLabel*& status, const std::vector<QPushButton*>& buttons) {
    // The progress and status parameters are outputs: the row creates both widgets and owns them
    // through its layouts, while the caller keeps the pointers to update them in refresh().
    auto* row = new QWidget;
    row->setFixedHeight(52);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* text = new QVBoxLayout;
    text->setSpacing(4);
    text->addWidget(new QLabel(title));
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    auto* busy = new QProgressBar;
    busy->setRange(0, 0); // busy, without a value
    busy->setTextVisible(false);
    busy->setFixedSize(14, 16);
    progress = busy;
    line->addWidget(busy);
    status = statusLabel();
    line->addWidget(status, 1);
    text->addLayout(line);
    layout->addLayout(text, 1);
    auto* column = new QVBoxLayout;
    column->setSpacing(8);
    for (QPushButton* button : buttons) {
        // One fixed width lines the buttons up across both access rows, whatever their texts.
        button->setFixedWidth(176);
        column->addWidget(button, 0, Qt::AlignRight);
    }
    layout->addLayout(column);
    return row;
}

void showStatus(QLabel* label, const AudioAccessStatusLine& line, const DesktopLocalization& localization) {
    // Escaping comes before the link tags are added. The label reads rich text, so "a < b" has to
    // become "a &lt; b", while the tags added below must stay real markup.
    QString text = qtText(line.text).toHtmlEscaped();
    if (line.state.kind == AudioAccessCheckState::Kind::success) text = QStringLiteral("✓ ") + text;
    // A failure's text opens its details.
    if (line.detailsButton) text = QStringLiteral("! <a href=\"details\">") + text + QStringLiteral("</a>");
    label->setText(text);
    label->setToolTip(qtText(line.toolTip));
    // Explicit details win, then the message of the state's issue; with neither, the property is
    // set to an empty text, which also removes the details of an earlier failure.
    const std::optional<std::string> details =
        line.details ? line.details : line.state.issue ? std::optional(line.state.issue->message(localization)) : std::nullopt;
    label->setProperty("details", qtText(details.value_or("")));
}

} // namespace

SettingsGeneralPage::SettingsGeneralPage(SettingsViewBridge& bridge, GeneralPageOptions options, QWidget* parent)
    : SettingsSectionPage(bridge, "generalPage", parent), options_(std::move(options)) {
    // The delays must exist before build(), because build() ends in refresh(), which hands them
    // the access states. Their didChange runs refresh() again when a delay changes without any
    // user input.
    microphoneDelay_ = AccessProgressDelay::make(view_->main(), options_.clock);
    systemDelay_ = AccessProgressDelay::make(view_->main(), options_.clock);
    microphoneDelay_->didChange = [this] { refresh(); };
    systemDelay_->didChange = [this] { refresh(); };
    build();
}

void SettingsGeneralPage::build() {
    // Runs once from the constructor and again after a language change. Each run points the widget
    // members at new widgets, so a pointer taken from them earlier must not be kept across a
    // rebuild.
    QVBoxLayout* page = beginContent();
    std::shared_ptr<SettingsView> view = view_;

    auto* application = new SettingsGroup(text("settings.application"));
    language_ = picker("appLanguage");
    application->addRow(settingRow(text("settings.app_language"), language_));
    launchAtLogin_ = new SettingsSwitch(text("settings.launch_at_login"));
    launchAtLogin_->setObjectName(QStringLiteral("launchAtLogin"));
    // Uses clicked rather than toggled: only a user's press emits it, so setChecked() in refresh()
    // cannot write back to the login item. The refresh afterwards reads the item again, so the
    // switch follows its state and not just the click.
    connect(launchAtLogin_, &QCheckBox::clicked, this, [this](bool on) {
        view_->loginItem().setEnabled(on);
        refresh();
    });
    application->addRow(settingRow(text("settings.launch_at_login"), launchAtLogin_));
    // Linux has no approval step: the row shows only if a login service reports one.
    approvalRow_ = new SettingsNote(text("settings.login_approval"));
    application->addRow(approvalRow_);
    loginIssue_ = new QLabel;
    loginIssue_->setWordWrap(true);
    application->addRow(loginIssue_);
    // The update row is optional twice over: the factory may be unset, and it may return null when
    // there is nothing to show.
    if (options_.updateSettings)
        if (QWidget* updates = options_.updateSettings(view_->localization())) application->addRow(updates);
    page->addWidget(application);

    auto* source = new SettingsGroup(text("settings.audio_source"));
    source_ = picker("source");
    source->addRow(settingRow(text("source.label"), source_));
    application_ = picker("application");
    applicationRow_ = settingRow(text("source.application"), application_);
    // Lifts the minimum height that settingRow() sets, so this row's height comes from its
    // contents alone; the device row below does the same.
    applicationRow_->setMinimumHeight(0);
    source->addRow(applicationRow_);
    singleSourceNote_ = new SettingsNote(text("source.single_only"));
    source->addRow(singleSourceNote_);
    device_ = picker("inputDevice");
    deviceRow_ = settingRow(text("source.input_device"), device_);
    deviceRow_->setMinimumHeight(0);
    source->addRow(deviceRow_);
    errorRow_ = new QWidget;
    auto* error = new QHBoxLayout(errorRow_);
    error->setContentsMargins(0, 0, 0, 0);
    sourceError_ = new QLabel;
    sourceError_->setWordWrap(true);
    error->addWidget(sourceError_, 1);
    retry_ = new QPushButton(text("action.retry"));
    retry_->setObjectName(QStringLiteral("retry"));
    connect(retry_, &QPushButton::clicked, this, [this] { view_->retrySources(); });
    error->addWidget(retry_);
    source->addRow(errorRow_);
    page->addWidget(source);

    // The text lookup is called only while the help is being built and is not kept by its
    // handlers.
    auto* access = new SettingsGroup(text("settings.audio_permissions"), SettingsBlockMetrics::pageContentPadding,
                                     audioAccessHelp([this](const char* key) { return text(key); }, view_->localization(),
                                                     options_.revealProgram));
    auto* rows = new QWidget;
    auto* rowsLayout = new QVBoxLayout(rows);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(14);
    microphoneButton_ = new QPushButton;
    microphoneButton_->setObjectName(QStringLiteral("microphoneAccess"));
    rowsLayout->addWidget(accessRow(text("source.microphone"), microphoneProgress_, microphoneStatus_, {microphoneButton_}));
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    rowsLayout->addWidget(divider);
    systemButton_ = new QPushButton;
    systemButton_->setObjectName(QStringLiteral("systemAccess"));
    systemSettings_ = new QPushButton;
    rowsLayout->addWidget(accessRow(text("settings.system_application_audio"), systemProgress_, systemStatus_, {systemButton_, systemSettings_}));
    accessError_ = new QLabel;
    accessError_->setWordWrap(true);
    rowsLayout->addWidget(accessError_);
    access->addRow(rows);
    page->addWidget(access);
    page->addStretch(1);
    connect(microphoneButton_, &QPushButton::clicked, this, [this] {
        // settingsError_ is passed along with the function that opens the audio settings, and the
        // refresh then shows whatever it holds in the line under the access rows.
        pressMicrophoneButton(*view_->model(), view_->settings().configuration, options_.openAudioSettings, settingsError_);
        refresh();
    });
    connect(systemButton_, &QPushButton::clicked, this, [this] {
        pressSystemButton(*view_->model(), view_->settings().configuration);
        refresh();
    });
    connect(systemSettings_, &QPushButton::clicked, this, [this] {
        // Shares settingsError_ with the microphone button, so both report through the same line.
        openAudioSettings(*view_->model(), "Privacy_ScreenCapture", options_.openAudioSettings, settingsError_);
        refresh();
    });
    refresh();
}

// Brings the existing widgets in line with the current state. On a language change it rebuilds and
// stops, because build() ends with a refresh of its own. languageChanged() has to be false by
// then, or the two functions would call each other without end.
void SettingsGeneralPage::refresh() {
    if (languageChanged()) {
        build(); // every text anew, in the new interface language
        return;
    }
    const DesktopLocalization localization = view_->localization();
    const AppPreferences& settings = view_->settings();
    DesktopModel& model = *view_->model();

    const ApplicationSectionRows app =
        applicationSectionRows(model.preferences().appLanguage, view_->loginItem(), localization);
    // The current value is copied into the getter, because the picker keeps that function after
    // the local rows are gone. The pickers below follow the same pattern.
    language_->update({localizedText("settings.app_language", localization), [value = app.language] { return value; },
                       [this](const std::string& raw) {
                           // Stored at once in the model, outside the working copy.
                           view_->model()->setAppLanguage(appLanguageFromRaw(raw));
                       },
                       app.languages});
    {
        // Showing the stored state is not a change by the user, so the switch's signals are held
        // back. The braces end the blocking right after this one call.
        const QSignalBlocker blocker(launchAtLogin_);
        launchAtLogin_->setChecked(app.launchAtLogin);
    }
    approvalRow_->setVisible(app.approvalRow);
    loginIssue_->setVisible(app.loginIssue.has_value());
    if (app.loginIssue) loginIssue_->setText(qtText(app.loginIssue->message(localization)));

    // Decides in one place which source rows are visible and what they contain; the code below
    // only copies the result into the widgets.
    const AudioSourceRows rows = audioSourceRows(settings, model.testFileName(), view_->applications(), view_->devices(),
                                                 view_->sourcesError(), view_->loadingSources(), localization,
                                                 view_->applicationName());
    source_->update({localizedText("source.label", localization),
                     [value = std::string(sourceChoiceValue(rows.source))] { return value; },
                     [this](const std::string& value) {
                         // A string that names no source gives an empty result and is ignored,
                         // like the two choices below.
                         const std::optional<SourceChoice> choice = parseSourceChoice(value);
                         // The file is already what is captioned; the prompt for a source no start can use is no choice.
                         if (!choice || *choice == SourceChoice::file || *choice == SourceChoice::both) return;
                         // The list is copied before the next two calls, so the new source is
                         // applied against the applications as they were at the click, whatever
                         // those calls change.
                         const std::vector<ApplicationChoice> listed = view_->applications();
                         // The test file belongs to the model and not to the edited settings, so
                         // changing the settings alone would not leave it.
                         view_->model()->leaveTestFile();
                         edit([&](AppPreferences& s) { setSettingsSourceChoice(s.configuration, *choice, listed); });
                     },
                     rows.sources});
    // The picker is updated only while its row is shown. A hidden row keeps its old contents until
    // a refresh makes it visible and fills it again.
    applicationRow_->setVisible(rows.applicationRow);
    if (rows.applicationRow) {
        SettingsChoicePicker picker{localizedText("source.application", localization), [value = rows.application] { return value; },
                                    [this](const std::string& id) { edit([&](AppPreferences& s) { setSettingsApplication(s.configuration, id); }); },
                                    rows.applications};
        picker.placeholder = localizedText("source.choose_app", localization);
        picker.otherTitle = localizedText("application.other", localization);
        picker.chooseOther = view_->actions().chooseApplication;
        // The button stores this function, so a strong pointer would keep the view alive for as
        // long as the button holds it. If the view is gone, the list is simply empty.
        std::weak_ptr<SettingsView> weak = view_;
        picker.refresh = [weak, localization] {
            auto view = weak.lock();
            if (!view) return std::vector<SettingsChoice>{};
            // The reload is requested before the choices are put together, and they are built from
            // the view's settings at that moment, not from the rows computed above. The
            // localization is the copy taken in this refresh.
            view->reloadApplications();
            return settingsApplicationChoices(view->settings().configuration, view->applications(), localization,
                                              view->applicationName());
        };
        application_->update(std::move(picker));
    }
    singleSourceNote_->setVisible(rows.singleSourceNote);
    deviceRow_->setVisible(rows.deviceRow);
    if (rows.deviceRow) {
        SettingsChoicePicker picker{localizedText("source.input_device", localization), [value = rows.device] { return value; },
                                    [this](const std::string& uid) { edit([&](AppPreferences& s) { setSettingsMicrophone(s, uid); }); },
                                    rows.devices};
        // Weak for the same reason as in the application picker; here the devices are refreshed
        // before the choices are read.
        std::weak_ptr<SettingsView> weak = view_;
        picker.refresh = [weak, localization] {
            auto view = weak.lock();
            if (!view) return std::vector<SettingsChoice>{};
            view->refreshDevices();
            return settingsDeviceChoices(view->settings(), view->devices(), localization);
        };
        device_->update(std::move(picker));
    }
    // The text is replaced only when there is an error; otherwise the hidden label keeps its last
    // one, and the retry button is hidden with the row.
    errorRow_->setVisible(rows.sourceError.has_value());
    if (rows.sourceError) sourceError_->setText(qtText(rows.sourceError->message(localization)));
    retry_->setEnabled(rows.retryEnabled);

    // Passes the loading flag, the error and the number of devices along, so the microphone row
    // can take account of what the sound server reported.
    const AudioAccessRows access =
        audioAccessRows(model, settings.configuration, localization,
                        SoundServerMicrophones{view_->loadingSources(), view_->sourcesError(), view_->devices().size()});
    // Both states are set before visibility is read, because the progress bars follow the delay's
    // answer and not the access state itself. If that answer changes later, didChange leads back
    // here.
    microphoneDelay_->setState(access.microphone.state);
    systemDelay_->setState(access.system.state);
    microphoneProgress_->setVisible(microphoneDelay_->showsProgress());
    systemProgress_->setVisible(systemDelay_->showsProgress());
    showStatus(microphoneStatus_, access.microphone, localization);
    microphoneButton_->setText(qtText(access.microphoneButton));
    microphoneButton_->setEnabled(access.microphoneButtonEnabled);
    showStatus(systemStatus_, access.system, localization);
    systemButton_->setText(qtText(access.systemButton));
    systemButton_->setEnabled(access.systemButtonEnabled);
    systemSettings_->setText(qtText(access.settingsButton));
    // The error stays visible across refreshes for as long as settingsError_ holds one.
    accessError_->setVisible(settingsError_.has_value());
    if (settingsError_) accessError_->setText(qtText(settingsError_->message(localization)));
}

// The page is returned without a parent, so the caller has to place it in a widget or layout that
// will own it.
SettingsGeneralPage* makeGeneralPage(SettingsViewBridge& bridge, GeneralPageOptions options) {
    return new SettingsGeneralPage(bridge, std::move(options));
}

} // namespace TavikDesktop
