#pragma once

// The settings pages' pop-up menu for one value out of a list: a search field on long menus, a
// hidden placeholder when the value is not among the choices, an optional extra item that runs an
// action, and choices that can be read afresh each time the menu opens. Headless: the widget
// renders `items()` and reports the user's actions here.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock/MainThread.h"

namespace TavikDesktop {

struct SettingsChoice {
    std::string title;
    std::string value;

    friend bool operator==(const SettingsChoice&, const SettingsChoice&) = default;
};

struct SettingsChoicePicker {
    std::string title; // accessibility label
    std::function<std::string()> selection;
    std::function<void(const std::string&)> setSelection;
    std::vector<SettingsChoice> choices;
    std::function<std::vector<SettingsChoice>()> refresh{}; // read each time the menu is about to open
    std::optional<std::string> placeholder{};
    std::optional<std::string> otherTitle{};
    std::function<void()> chooseOther{};
};

struct SettingsChoiceItem {
    enum class Kind { placeholder, search, choice, separator, other };
    Kind kind = Kind::choice;
    std::string title;
    std::optional<std::string> value{}; // only choice items carry one
    bool enabled = true;
    bool hidden = false;

    friend bool operator==(const SettingsChoiceItem&, const SettingsChoiceItem&) = default;
};

// The menu's state behind one pop-up button, on the main thread. While the menu is open, updates
// keep the new picker but leave the open menu alone.
class SettingsChoiceMenu {
public:
    // More choices than this give the menu a search field.
    static constexpr std::size_t searchThreshold = 20;

    SettingsChoiceMenu(std::shared_ptr<tavik::platform::MainExecutor> main, SettingsChoicePicker picker);

    void update(SettingsChoicePicker picker);
    void menuWillOpen();
    void menuDidClose();
    // Shows the choices whose title contains the text (case- and accent-insensitive, in the given ICU
    // locale, "" = the default); an empty text shows them all.
    void filter(const std::string& text, const std::string& locale = {});
    // The user picked the item at `index`.
    void choose(std::size_t index);

    const std::vector<SettingsChoiceItem>& items() const { return items_; }
    std::optional<std::size_t> selectedIndex() const { return selected_; }
    // The button's title: the selected item's, else the first item's (the placeholder when shown).
    std::string buttonTitle() const;
    const std::string& toolTip() const { return toolTip_; }
    bool isTracking() const { return tracking_; }
    const SettingsChoicePicker& picker() const { return picker_; }

private:
    void rebuild(const std::vector<SettingsChoice>& choices);
    void selectCurrent();

    std::shared_ptr<tavik::platform::MainExecutor> main_;
    SettingsChoicePicker picker_;
    std::vector<SettingsChoiceItem> items_;
    std::optional<std::size_t> selected_;
    std::string toolTip_;
    bool tracking_ = false;
};

// The search test: `text` contains `term` ignoring case and accents, by the locale's collation.
bool settingsTitleContains(const std::string& text, const std::string& term, const std::string& locale = {});

} // namespace TavikDesktop
