#pragma once

// A desktop model with the settings window's working copy around it, for the page tests: every
// edit is applied through the model and kept as its settings draft, as the settings window does.

#include <gtest/gtest.h>

#include "DesktopModelTestSupport.hpp"
#include "SettingsPageContext.hpp"
#include "SettingsRowKit.hpp"
#include "WidgetsTestSupport.hpp"

namespace TavikDesktop::support {

struct PagesFixture : ModelFixture {
    AppPreferences copy;
    int chosenApplications = 0;
    std::vector<std::string> openedSettings;

    PagesFixture() { ensureWidgetsApplication(); }

    SettingsPageContext context() {
        if (!model) make();
        copy = model->preferences();
        SettingsPageContext context;
        context.model = model;
        context.main = main;
        context.settings = [this] { return copy; };
        context.edit = [this](AppPreferences edited) {
            copy = std::move(edited);
            model->applyPreferences(copy);
            model->updateSettingsDraft(copy);
        };
        context.chooseApplication = [this] { ++chosenApplications; };
        context.openAudioSettings = [this](const std::string& anchor) {
            openedSettings.push_back(anchor);
            return true;
        };
        return context;
    }
};

// Picks the entry with this value, as a click in the pop-up would.
inline void chooseValue(SettingsChoiceBox* box, const std::string& value) {
    const int index = box->findData(QString::fromStdString(value));
    ASSERT_GE(index, 0) << value;
    box->choose(index);
}

inline std::vector<std::string> values(const SettingsChoiceBox* box) {
    std::vector<std::string> out;
    for (int i = 0; i < box->count(); ++i)
        if (box->itemData(i).isValid()) out.push_back(box->itemData(i).toString().toStdString());
    return out;
}

} // namespace TavikDesktop::support
