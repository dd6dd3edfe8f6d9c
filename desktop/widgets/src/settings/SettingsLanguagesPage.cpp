/*
 * Creates the controls of the recognition and translation groups once per interface language and
 * refills them from the settings on every refresh. The constructor runs build(), which ends in
 * refresh(); refresh() in turn starts build() again when the language has changed. A user's choice
 * goes through edit() or the view into the preferences, and the view's change signal then brings
 * the page back to refresh(). Rows that don't apply are hidden, not removed, so the member
 * pointers stay usable between two builds.
 */
#include "settings/SettingsLanguagesPage.hpp"

#include <QSignalBlocker>

#include "model/DesktopChoices.hpp"
#include "model/DesktopModel.hpp"
#include "settings/SettingsRecognitionSection.hpp"
#include "settings/SettingsTranslationSection.hpp"
#include "common/WidgetText.hpp"

namespace TavikDesktop {
namespace {

// Writes a stored value into a switch without signals. The page listens to clicked, which
// setChecked() does not emit; the blocker also silences toggled, so no listener can take a redraw
// for a user's change.
void setSwitch(SettingsSwitch* box, bool on) {
    const QSignalBlocker blocker(box);
    box->setChecked(on);
}

} // namespace

SettingsLanguagesPage::SettingsLanguagesPage(SettingsViewBridge& bridge, QWidget* parent)
    : SettingsSectionPage(bridge, "languagesPage", parent) {
    build();
}

// Worked out anew from the current settings and the model's locales on each call, so handlers that
// run long after a refresh use the list of that moment.
std::vector<std::string> SettingsLanguagesPage::choices() const {
    return recognitionLocaleChoices(view_->settings(), view_->model()->supportedSpeechLocales());
}

// Fills a fresh content widget and overwrites the control pointers, so pointers from an earlier
// build must not be kept. The controls get their values from the refresh() at the end. That call
// relies on languageChanged() being false by then; otherwise the two methods would call each other
// without end.
void SettingsLanguagesPage::build() {
    QVBoxLayout* page = beginContent();
    // The switch is handed back through the reference parameter and the finished row through the
    // return value, so one call sets the member and gives the widget to add to the group.
    auto switchRow = [&](const char* key, SettingsSwitch*& box, const char* name, std::function<void(bool)> changed,
                         std::optional<QString> note = std::nullopt) {
        box = new SettingsSwitch(text(key));
        box->setObjectName(QString::fromLatin1(name));
        // Connected to clicked rather than toggled, so that only a user's action writes to the
        // settings, not the setChecked() in refresh().
        connect(box, &QCheckBox::clicked, this, [changed = std::move(changed)](bool on) { changed(on); });
        return settingRow(text(key), box, note);
    };

    auto* recognition = new SettingsGroup(text("settings.speech_recognition"));
    engine_ = picker("engine");
    QWidget* engineRow = settingRow(text("recognition.engine"), engine_, text("recognition.soniox_cloud"));
    // findChild() gives null when the row holds no help button, hence the test in refresh().
    engineHelp_ = engineRow->findChild<SettingsHelpButton*>();
    recognition->addRow(engineRow);
    cloudSetupNote_ = new SettingsNote({});
    cloudSetupNote_->setObjectName(QStringLiteral("cloudSetupNote"));
    recognition->addRow(cloudSetupNote_);
    speakersRow_ = switchRow("recognition.speakers", speakers_, "speakers",
                             [this](bool on) { edit([&](AppPreferences& s) { s.configuration.diarization = on; }); });
    recognition->addRow(speakersRow_);
    unsupportedNote_ = new SettingsNote({});
    recognition->addRow(unsupportedNote_);
    removeUnsupported_ = new QPushButton(text("recognition.remove_unsupported"));
    removeUnsupported_->setObjectName(QStringLiteral("removeUnsupported"));
    connect(removeUnsupported_, &QPushButton::clicked, this, [this] {
        // The list depends on the stored settings, so it is taken before the edit and stays the
        // same while the lambda changes them.
        const std::vector<std::string> offered = choices();
        edit([&](AppPreferences& s) { removeUnsupportedLanguages(s, offered); });
    });
    recognition->addRow(removeUnsupported_);
    scopeNote_ = new SettingsNote(text("recognition.select_scope"));
    recognition->addRow(scopeNote_);
    recognition->addRow(switchRow("settings.detect_language", detect_, "detectLanguage", [this](bool on) {
        const std::vector<std::string> offered = choices();
        // The marks are looked up for the backend in use at the moment of the click, not the one
        // in use when the page was built.
        const LanguageMarks marks = view_->model()->recognitionMarks(view_->settings().configuration.backend);
        edit([&](AppPreferences& s) { setDetectLanguage(s, on, offered, marks); });
    }));
    automaticNote_ = new SettingsNote({});
    automaticNote_->setObjectName(QStringLiteral("automaticNote"));
    recognition->addRow(automaticNote_);
    allLanguagesRow_ = switchRow("recognition.all_languages", allLanguages_, "allLanguages",
                                 [this](bool on) { edit([&](AppPreferences& s) { s.configuration.allLanguages = on; }); },
                                 text("recognition.all_languages_help"));
    recognition->addRow(allLanguagesRow_);
    fixed_ = picker("fixedLanguage");
    fixedRow_ = settingRow(text("settings.recognition_language"), fixed_);
    recognition->addRow(fixedRow_);
    std::shared_ptr<SettingsView> view = view_;
    // Both functions hold a share of the view and nothing of the page, so the view lives at least
    // as long as the button's copy of them.
    CandidateLanguagePopover::Settings copy{[view] { return view->settings(); },
                                            [view](AppPreferences settings) { view->setSettings(std::move(settings)); }};
    candidates_ = new CandidateLanguageButton(view_->model(), std::move(copy), choices());
    candidates_->setFixedSize(static_cast<int>(view_->pickerWidth()), 28);
    candidateRow_ = settingRow(text("recognition.candidates"), candidates_);
    recognition->addRow(candidateRow_);
    initial_ = picker("initialLanguage");
    initialRow_ = settingRow(text("recognition.initial_language"), initial_);
    recognition->addRow(initialRow_);
    initialNote_ = new SettingsNote(text("settings.recognition.initial_language_help"));
    recognition->addRow(initialNote_);
    sonioxNote_ = new SettingsNote(text("recognition.soniox_scope"));
    recognition->addRow(sonioxNote_);
    page->addWidget(recognition);

    auto* translation = new SettingsGroup(text("settings.translation"));
    service_ = new TranslationEnginePicker;
    service_->setObjectName(QStringLiteral("translationService"));
    service_->setFixedSize(static_cast<int>(view_->pickerWidth()), 28);
    // A weak reference, so the picker's handler does not keep the view alive.
    std::weak_ptr<SettingsView> weak = view_;
    service_->select = [weak](const std::string& service) {
        auto view = weak.lock();
        if (!view) return;
        // After the menu's action has finished: the redraw refills the menu that holds it.
        view->main()->post([weak, service] {
            // Locked a second time, since the view may be gone when the queued task runs; the
            // choice is then dropped.
            if (auto view = weak.lock()) view->edit([&](AppPreferences& s) { s.configuration.translation = TavikServices::TranslationServiceName(service); });
        });
    };
    translation->addRow(settingRow(text("translation.service"), service_));
    webSetupNote_ = new SettingsNote(text("translation.web_setup"));
    webSetupNote_->setObjectName(QStringLiteral("webSetupNote"));
    translation->addRow(webSetupNote_);
    target_ = picker("translationTarget");
    targetRow_ = settingRow(text("translation.target"), target_);
    translation->addRow(targetRow_);
    originalOnlyNote_ = new SettingsNote(text("translation.original_only_session"));
    originalOnlyNote_->setObjectName(QStringLiteral("originalOnlyNote"));
    translation->addRow(originalOnlyNote_);
    page->addWidget(translation);
    page->addStretch(1);
    // Has to come last: refresh() uses nearly every control created above without testing for
    // null.
    refresh();
}

void SettingsLanguagesPage::refresh() {
    // build() has already refilled the new controls through its own refresh(), so nothing is left
    // to do here.
    if (languageChanged()) {
        build();
        return;
    }
    const DesktopLocalization localization = view_->localization();
    const AppPreferences& settings = view_->settings();
    const std::vector<std::string> offered = choices();
    const DesktopModel& model = *view_->model();
    // Decides in one place which rows and notes show and what they offer; the lines below only
    // carry the result over to the widgets.
    const SpeechRecognitionRows rows = speechRecognitionRows(settings, offered, localization,
                                                             model.recognitionMarks(settings.configuration.backend),
                                                             model.cloudRecogniserSetUp());
    using Languages = SpeechRecognitionRows::Languages;

    // rows is a local, so the getter keeps a copy of the value. The picker shows that copy until
    // the next refresh hands it a new one.
    engine_->update({localizedText("recognition.engine", localization), [value = rows.engine] { return value; },
                     [this](const std::string& engine) {
                         const std::vector<std::string> system = view_->model()->supportedSpeechLocales();
                         // Changing the engine works from the model's own locales, read at the
                         // moment of choice, rather than from choices(), which also depends on the
                         // settings being changed.
                         edit([&](AppPreferences& s) { selectRecognitionEngine(s, engine, system); });
                     },
                     rows.engines});
    if (engineHelp_) engineHelp_->setVisible(rows.engineHelp);
    cloudSetupNote_->setVisible(rows.setupNote.has_value());
    // Without a note the text is emptied too, so no old message stays in the hidden label.
    cloudSetupNote_->setText(qtText(rows.setupNote.value_or("")));
    speakersRow_->setVisible(rows.speakersRow);
    setSwitch(speakers_, settings.configuration.diarization);
    unsupportedNote_->setVisible(rows.unsupportedNote.has_value());
    unsupportedNote_->setText(qtText(rows.unsupportedNote.value_or("")));
    removeUnsupported_->setVisible(rows.removeUnsupported);
    scopeNote_->setVisible(rows.scopeNote);
    setSwitch(detect_, rows.detectLanguage);
    automaticNote_->setVisible(rows.automaticNote.has_value());
    automaticNote_->setText(qtText(rows.automaticNote.value_or("")));
    allLanguagesRow_->setVisible(rows.allLanguagesRow);
    setSwitch(allLanguages_, settings.configuration.allLanguages);

    // The fixed and candidate rows test the same value, so at most one of them shows. The fixed
    // picker is refilled only while its row is visible; hidden, it keeps its last choices.
    fixedRow_->setVisible(rows.languages == Languages::fixed);
    if (rows.languages == Languages::fixed)
        fixed_->update({localizedText("settings.recognition_language", localization), [value = rows.fixedSelection] { return value; },
                        [this](const std::string& code) { edit([&](AppPreferences& s) { setFixedRecognitionLocale(s, code); }); },
                        rows.fixedChoices});
    candidateRow_->setVisible(rows.languages == Languages::candidates);
    // Updated even while its row is hidden, unlike the fixed picker.
    candidates_->update(offered);
    initialRow_->setVisible(rows.initialLanguageRow);
    initialNote_->setVisible(rows.initialLanguageRow);
    if (rows.initialLanguageRow)
        initial_->update({localizedText("recognition.initial_language", localization),
                          [value = rows.initialSelection] { return value; },
                          [this](const std::string& code) {
                              // Read again when the person chooses, as the list from this refresh
                              // may be out of date by then.
                              const std::vector<std::string> now = choices();
                              edit([&](AppPreferences& s) { setInitialRecognitionLocale(s, code, now); });
                          },
                          rows.initialChoices});
    sonioxNote_->setVisible(rows.sonioxScopeNote);

    // The session the person chose to continue without translation runs so, as the status menu shows.
    originalOnlyNote_->setVisible(model.originalOnlySession() && settings.configuration.translation != TavikServices::TranslationService::none);
    const bool webSetUp = model.webTranslatorSetUp();
    service_->update(localization, settings.configuration.translation, true, webSetUp);
    // For example, with the web service chosen and no web translator set up the note shows; once
    // one is set up, or another service is chosen, the next refresh hides it.
    webSetupNote_->setVisible(settings.configuration.translation == TavikServices::TranslationService::web && !webSetUp);
    // No value means that a target does not apply: the row is hidden and the picker is left as it
    // was.
    const auto targets =
        translationTargetRow(settings, model.supportedTranslationLocales(), localization, model.translationMarks());
    targetRow_->setVisible(targets.has_value());
    if (targets)
        target_->update({localizedText("translation.target", localization), [value = settings.configuration.target] { return value; },
                         [this](const std::string& code) { edit([&](AppPreferences& s) { s.configuration.target = code; }); },
                         *targets});
}

// Created without a parent, so whoever receives the page has to take it over.
SettingsLanguagesPage* makeLanguagesPage(SettingsViewBridge& bridge) { return new SettingsLanguagesPage(bridge); }

} // namespace TavikDesktop
