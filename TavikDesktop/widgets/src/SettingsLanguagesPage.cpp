/*
 * Builds the controls of two settings groups and keeps them in step with the working copy and the
 * model. build() creates the widgets with their handlers and ends in refresh(), which sets values,
 * choices and visibility. A user's change goes through edit(): the working copy is read, changed
 * and handed on, then refresh() redraws the page from the result. After a change of interface
 * language refresh() calls build() instead, which replaces the widgets and their member pointers,
 * so a pointer taken from an accessor is good only until then.
 */
#include "SettingsLanguagesPage.hpp"

#include <QSignalBlocker>
#include <QVBoxLayout>

#include "DesktopChoices.hpp"
#include "SettingsRecognitionSection.hpp"
#include "SettingsTranslationSection.hpp"
#include "TranslationEngineMenu.hpp"
#include "WidgetText.hpp"

namespace TavikDesktop {
namespace {

// With signals blocked, a state written by a refresh does not reach a listener on toggled. The
// handlers made by settingsSwitch() listen to clicked, which setChecked() does not emit either.
void setSwitch(QCheckBox* box, bool on) {
    const QSignalBlocker blocker(box);
    box->setChecked(on);
}

} // namespace

SettingsLanguagesPage::SettingsLanguagesPage(SettingsPageContext context, QWidget* parent)
    : SettingsSectionPage(std::move(context), "languagesPage", parent) {
    build();
}

// Works the list out anew from the working copy on each call. Inside a change passed to edit() it
// still reads the copy from before that change, because the new one is handed on only afterwards.
std::vector<std::string> SettingsLanguagesPage::choices() const {
    return recognitionLocaleChoices(context_.settings(), context_.model->supportedSpeechLocales());
}

void SettingsLanguagesPage::build() {
    QVBoxLayout* page = beginContent();
    // Makes the switch, stores it in the member passed by reference and returns the row around it.
    // The one key gives both the row's title and the accessible name.
    auto switchRow = [&](const char* key, QCheckBox*& box, const char* name, std::function<void(bool)> changed,
                         QWidget* help = nullptr) {
        box = settingsSwitch(text(key), std::move(changed));
        box->setObjectName(QString::fromLatin1(name));
        return settingsRow(text(key), box, help);
    };

    QVBoxLayout* recognition = settingsGroup(page, text("settings.speech_recognition"));
    engine_ = picker("engine");
    engineHelp_ = settingsHelpButton(text("recognition.engine"), text("recognition.soniox_cloud"));
    recognition->addWidget(settingsRow(text("recognition.engine"), engine_, engineHelp_));
    speakersRow_ = switchRow("recognition.speakers", speakers_, "speakers",
                             [this](bool on) { edit([&](AppPreferences& s) { s.configuration.diarization = on; }); });
    recognition->addWidget(speakersRow_);
    // Empty until refresh() has a note to put in it.
    unsupportedNote_ = settingsNote({});
    recognition->addWidget(unsupportedNote_);
    removeUnsupported_ = new QPushButton(text("recognition.remove_unsupported"));
    removeUnsupported_->setObjectName(QStringLiteral("removeUnsupported"));
    connect(removeUnsupported_, &QPushButton::clicked, this,
            [this] { edit([&](AppPreferences& s) { removeUnsupportedLanguages(s, choices()); }); });
    recognition->addWidget(removeUnsupported_, 0, Qt::AlignLeft);
    scopeNote_ = settingsNote(text("recognition.select_scope"));
    recognition->addWidget(scopeNote_);
    recognition->addWidget(switchRow("settings.detect_language", detect_, "detectLanguage",
                                     [this](bool on) { edit([&](AppPreferences& s) { setDetectLanguage(s, on, choices()); }); }));
    allLanguagesRow_ = switchRow("recognition.all_languages", allLanguages_, "allLanguages",
                                 [this](bool on) { edit([&](AppPreferences& s) { s.configuration.allLanguages = on; }); },
                                 settingsHelpButton(text("recognition.all_languages"), text("recognition.all_languages_help")));
    recognition->addWidget(allLanguagesRow_);
    fixed_ = picker("fixedLanguage");
    fixedRow_ = settingsRow(text("settings.recognition_language"), fixed_);
    recognition->addWidget(fixedRow_);
    // The popover hands over complete preferences rather than a change to apply, so they are
    // passed on and the page refreshed here, without edit().
    CandidateLanguagePopover::Settings copy{context_.settings, [this](AppPreferences settings) {
                                                context_.edit(std::move(settings));
                                                refresh();
                                            }};
    // These are only the first choices; each refresh passes the current ones through update().
    candidates_ = new CandidateLanguageButton(context_.model, std::move(copy), choices());
    // The same size as picker() gives, so that the button lines up with the pickers.
    candidates_->setFixedSize(context_.pickerWidth, 28);
    candidateRow_ = settingsRow(text("recognition.candidates"), candidates_);
    recognition->addWidget(candidateRow_);
    initial_ = picker("initialLanguage");
    initialRow_ = settingsRow(text("recognition.initial_language"), initial_);
    recognition->addWidget(initialRow_);
    initialNote_ = settingsNote(text("settings.recognition.initial_language_help"));
    recognition->addWidget(initialNote_);
    sonioxNote_ = settingsNote(text("recognition.soniox_scope"));
    recognition->addWidget(sonioxNote_);

    QVBoxLayout* translation = settingsGroup(page, text("settings.translation"));
    service_ = picker("translationService");
    translation->addWidget(settingsRow(text("translation.service"), service_));
    target_ = picker("translationTarget");
    targetRow_ = settingsRow(text("translation.target"), target_);
    translation->addWidget(targetRow_);
    page->addStretch(1);
    // Until this runs the pickers are empty and no row is hidden. It cannot lead back into
    // build(), because beginContent() has just recorded the current language.
    refresh();
}

void SettingsLanguagesPage::refresh() {
    // build() ends with a refresh of its own, so the new widgets are already filled when it
    // returns and this call has to stop.
    if (languageChanged()) {
        build();
        return;
    }
    const DesktopLocalization localization = context_.model->localization();
    // One copy serves the whole pass, so that the rows are worked out from the same preferences.
    const AppPreferences settings = context_.settings();
    const std::vector<std::string> offered = choices();
    const SpeechRecognitionRows rows = speechRecognitionRows(settings, offered, localization);
    using Languages = SpeechRecognitionRows::Languages;

    // The selection is the value captured at this refresh, not a live read: a later change shows
    // once another refresh sets a new picker.
    engine_->setPicker({localizedText("recognition.engine", localization), [value = rows.engine] { return value; },
                        [this](const std::string& engine) {
                            edit([&](AppPreferences& s) {
                                // Takes the model's locales rather than choices(), which would
                                // still be worked out from the preferences before the engine
                                // change.
                                selectRecognitionEngine(s, engine, context_.model->supportedSpeechLocales());
                            });
                        },
                        rows.engines});
    engineHelp_->setVisible(rows.engineHelp);
    speakersRow_->setVisible(rows.speakersRow);
    // Set even while the row is hidden, so the switch is right as soon as the row appears.
    setSwitch(speakers_, settings.configuration.diarization);
    unsupportedNote_->setVisible(rows.unsupportedNote.has_value());
    unsupportedNote_->setText(qtText(rows.unsupportedNote.value_or("")));
    removeUnsupported_->setVisible(rows.removeUnsupported);
    scopeNote_->setVisible(rows.scopeNote);
    setSwitch(detect_, rows.detectLanguage);
    allLanguagesRow_->setVisible(rows.allLanguagesRow);
    setSwitch(allLanguages_, settings.configuration.allLanguages);

    // rows.languages holds one value, so the fixed-language row and the candidate row never show
    // together. The fixed picker is filled only while its row shows; a hidden one keeps its
    // earlier contents.
    fixedRow_->setVisible(rows.languages == Languages::fixed);
    if (rows.languages == Languages::fixed)
        fixed_->setPicker({localizedText("settings.recognition_language", localization), [value = rows.fixedSelection] { return value; },
                           [this](const std::string& code) { edit([&](AppPreferences& s) { setFixedRecognitionLocale(s, code); }); },
                           rows.fixedChoices});
    candidateRow_->setVisible(rows.languages == Languages::candidates);
    candidates_->update(offered);
    initialRow_->setVisible(rows.initialLanguageRow);
    initialNote_->setVisible(rows.initialLanguageRow);
    if (rows.initialLanguageRow)
        initial_->setPicker({localizedText("recognition.initial_language", localization),
                             [value = rows.initialSelection] { return value; },
                             [this](const std::string& code) {
                                 edit([&](AppPreferences& s) { setInitialRecognitionLocale(s, code, choices()); });
                             },
                             rows.initialChoices});
    sonioxNote_->setVisible(rows.sonioxScopeNote);

    std::vector<SettingsChoice> services;
    for (const TranslationEngine& engine : translationEngines) {
        // A title "A" with a group "B" becomes "A · B"; an engine without a group key keeps its
        // plain title. The identifier is what gets stored, so the preference does not depend on
        // the interface language.
        std::string title = localizedText(engine.titleKey, localization);
        if (!engine.groupKey.empty()) title += " · " + localizedText(engine.groupKey, localization);
        services.push_back({std::move(title), std::string(engine.identifier)});
    }
    service_->setPicker({localizedText("translation.service", localization),
                         [value = settings.configuration.translation] { return value; },
                         [this](const std::string& service) { edit([&](AppPreferences& s) { s.configuration.translation = service; }); },
                         services});
    // Without a value the row is hidden and the picker left as it is, since there is no list to
    // give it.
    const auto targets = translationTargetRow(settings, context_.model->supportedTranslationLocales(), localization);
    targetRow_->setVisible(targets.has_value());
    if (targets)
        target_->setPicker({localizedText("translation.target", localization), [value = settings.configuration.target] { return value; },
                            [this](const std::string& code) { edit([&](AppPreferences& s) { s.configuration.target = code; }); },
                            *targets});
}

// With a null parent the caller owns the page; otherwise the parent deletes it.
SettingsLanguagesPage* makeLanguagesPage(SettingsPageContext context, QWidget* parent) {
    return new SettingsLanguagesPage(std::move(context), parent);
}

} // namespace TavikDesktop
