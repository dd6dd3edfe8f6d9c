#pragma once

// The candidate-language picker: a button summarising the candidates that opens a pop-up with one
// check box per offered language and the count line. Ticks go into the popover's draft and reach the
// settings when the pop-up closes.

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include <map>
#include <memory>
#include <string>

#include "settings/CandidateLanguagePicker.hpp"

namespace TavikDesktop {

class CandidateLanguageButton : public QPushButton {
    Q_OBJECT
public:
    CandidateLanguageButton(std::shared_ptr<DesktopModel> model, CandidateLanguagePopover::Settings settings,
                            std::vector<std::string> offered, QWidget* parent = nullptr);
    ~CandidateLanguageButton() override;

    // New offered locales or settings; the pop-up's content is left alone while it is open.
    void update(std::vector<std::string> offered);
    CandidateLanguagePopover& popover() { return popover_; }
    QFrame* popup() const { return popup_; }
    QCheckBox* checkBox(const std::string& locale) const;
    QLabel* countLine() const { return count_; }
    // After the pop-up has closed (the draft is handed on by then).
    std::function<void()> didClose;

private:
    void toggleShown();
    void rebuildList();
    void refreshState();
    bool eventFilter(QObject* watched, QEvent* event) override;

    CandidateLanguagePopover popover_;
    QFrame* popup_ = nullptr;
    QWidget* list_ = nullptr;
    QLabel* count_ = nullptr;
    std::map<std::string, QCheckBox*> checkBoxes_;
};

} // namespace TavikDesktop
