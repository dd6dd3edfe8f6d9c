/*
 * Holds raw pointers to the controls of one page, so that one pass can create them and later
 * passes can refill them. They are set by the time the constructor returns. A change of interface
 * language replaces the controls, so a pointer obtained through an accessor is good only until the
 * next build.
 */
#pragma once

// The languages page of the settings window: the speech-recognition group (engine, speakers,
// languages with the candidate picker) and the translation group (service and target). A thin
// rendering of the headless sections over the settings view.

#include <QLabel>
#include <QPushButton>

#include "settings/CandidateLanguageButton.hpp"
#include "settings/SettingsBlockWidgets.hpp"
#include "settings/SettingsSectionPage.hpp"
#include "settings/TranslationEnginePicker.hpp"

namespace TavikDesktop {

class SettingsLanguagesPage : public SettingsSectionPage {
    Q_OBJECT
public:
    explicit SettingsLanguagesPage(SettingsViewBridge& bridge, QWidget* parent = nullptr);
    // Runs on each change signal of the bridge and may run at any time after construction. It
    // reads the settings and writes none; after a language change it rebuilds the controls first.
    void refresh() override;

    SettingsChoiceButton* enginePicker() const { return engine_; }
    SettingsSwitch* speakers() const { return speakers_; }
    SettingsSwitch* detectLanguage() const { return detect_; }
    SettingsSwitch* allLanguages() const { return allLanguages_; }
    SettingsChoiceButton* fixedLanguagePicker() const { return fixed_; }
    CandidateLanguageButton* candidateButton() const { return candidates_; }
    SettingsChoiceButton* initialLanguagePicker() const { return initial_; }
    QPushButton* removeUnsupportedButton() const { return removeUnsupported_; }
    TranslationEnginePicker* servicePicker() const { return service_; }
    SettingsChoiceButton* targetPicker() const { return target_; }
    // Hidden while the current settings call for no target language.
    QWidget* targetRow() const { return targetRow_; }

private:
    // Runs from the constructor and again from refresh() on a language change, so it must cope
    // with existing content.
    void build();
    std::vector<std::string> choices() const;

    SettingsChoiceButton* engine_ = nullptr;
    // Looked up inside the engine row after that is made; null if the row has no help button.
    QWidget* engineHelp_ = nullptr;
    QWidget* speakersRow_ = nullptr;
    SettingsSwitch* speakers_ = nullptr;
    SettingsNote* cloudSetupNote_ = nullptr;
    SettingsNote* unsupportedNote_ = nullptr;
    QPushButton* removeUnsupported_ = nullptr;
    SettingsNote* scopeNote_ = nullptr;
    SettingsNote* automaticNote_ = nullptr;
    SettingsNote* originalOnlyNote_ = nullptr;
    SettingsSwitch* detect_ = nullptr;
    QWidget* allLanguagesRow_ = nullptr;
    SettingsSwitch* allLanguages_ = nullptr;
    // Visible only for a single fixed language; candidateRow_ takes its place when the person
    // picks several candidates.
    QWidget* fixedRow_ = nullptr;
    SettingsChoiceButton* fixed_ = nullptr;
    QWidget* candidateRow_ = nullptr;
    CandidateLanguageButton* candidates_ = nullptr;
    // Shown and hidden together with initialNote_, which explains it.
    QWidget* initialRow_ = nullptr;
    SettingsChoiceButton* initial_ = nullptr;
    SettingsNote* initialNote_ = nullptr;
    SettingsNote* sonioxNote_ = nullptr;
    TranslationEnginePicker* service_ = nullptr;
    SettingsNote* webSetupNote_ = nullptr;
    QWidget* targetRow_ = nullptr;
    SettingsChoiceButton* target_ = nullptr;
};

// The page the settings window shows for `languages`.
SettingsLanguagesPage* makeLanguagesPage(SettingsViewBridge& bridge);

} // namespace TavikDesktop
