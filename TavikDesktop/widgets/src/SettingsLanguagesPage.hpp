#pragma once

// The languages page of the settings window: the speech-recognition group (engine, speakers,
// languages with the candidate picker) and the translation group (service and target). A thin
// rendering of the headless sections; `refresh()` brings it up to date.

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "CandidateLanguageButton.hpp"
#include "SettingsSectionPage.hpp"

namespace TavikDesktop {

class SettingsLanguagesPage : public SettingsSectionPage {
    Q_OBJECT
public:
    explicit SettingsLanguagesPage(SettingsPageContext context, QWidget* parent = nullptr);
    void refresh() override;

    SettingsChoiceBox* enginePicker() const { return engine_; }
    QCheckBox* speakers() const { return speakers_; }
    QCheckBox* detectLanguage() const { return detect_; }
    QCheckBox* allLanguages() const { return allLanguages_; }
    SettingsChoiceBox* fixedLanguagePicker() const { return fixed_; }
    CandidateLanguageButton* candidateButton() const { return candidates_; }
    SettingsChoiceBox* initialLanguagePicker() const { return initial_; }
    QPushButton* removeUnsupportedButton() const { return removeUnsupported_; }
    SettingsChoiceBox* servicePicker() const { return service_; }
    SettingsChoiceBox* targetPicker() const { return target_; }
    QWidget* targetRow() const { return targetRow_; }

private:
    void build();
    std::vector<std::string> choices() const;

    SettingsChoiceBox* engine_ = nullptr;
    QWidget* engineHelp_ = nullptr;
    QWidget* speakersRow_ = nullptr;
    QCheckBox* speakers_ = nullptr;
    QLabel* unsupportedNote_ = nullptr;
    QPushButton* removeUnsupported_ = nullptr;
    QLabel* scopeNote_ = nullptr;
    QCheckBox* detect_ = nullptr;
    QWidget* allLanguagesRow_ = nullptr;
    QCheckBox* allLanguages_ = nullptr;
    QWidget* fixedRow_ = nullptr;
    SettingsChoiceBox* fixed_ = nullptr;
    QWidget* candidateRow_ = nullptr;
    CandidateLanguageButton* candidates_ = nullptr;
    QWidget* initialRow_ = nullptr;
    SettingsChoiceBox* initial_ = nullptr;
    QLabel* initialNote_ = nullptr;
    QLabel* sonioxNote_ = nullptr;
    SettingsChoiceBox* service_ = nullptr;
    QWidget* targetRow_ = nullptr;
    SettingsChoiceBox* target_ = nullptr;
};

// The page as the settings window places it.
SettingsLanguagesPage* makeLanguagesPage(SettingsPageContext context, QWidget* parent = nullptr);

} // namespace TavikDesktop
