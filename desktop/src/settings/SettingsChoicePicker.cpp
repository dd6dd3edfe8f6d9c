/*
 * Keeps the item list, selection and tooltip behind a pop-up button in step with its picker. The
 * picker's callbacks own the chosen value: rebuild makes the items from the choices and then looks
 * the value up again, and choose writes a new one through setSelection. Opening and closing set
 * the tracking flag, which decides whether update may replace the items.
 */
#include "settings/SettingsChoicePicker.hpp"

#include <string_view>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stsearch.h>
#include <unicode/tblcoll.h>
#include <unicode/unistr.h>

namespace TavikDesktop {

using Kind = SettingsChoiceItem::Kind;

// No items are built here; the list stays empty until the first update or opening.
SettingsChoiceMenu::SettingsChoiceMenu(std::shared_ptr<tavik::platform::MainExecutor> main, SettingsChoicePicker picker)
    : main_(std::move(main)), picker_(std::move(picker)) {}

void SettingsChoiceMenu::update(SettingsChoicePicker picker) {
    picker_ = std::move(picker);
    // Closing the menu does not rebuild it, so a picker received while it was open shows up in the
    // items at the next opening or update.
    if (!tracking_) rebuild(picker_.choices);
}

void SettingsChoiceMenu::menuWillOpen() {
    // Set before the refresh runs, so an update made from inside it stores the new picker without
    // rebuilding. The rebuild below then uses the refreshed choices with that picker's selection
    // and titles.
    tracking_ = true;
    if (!picker_.refresh) {
        rebuild(picker_.choices);
        return;
    }
    // The refresh may hand this menu a newer picker (its owner redraws): call a copy of it.
    const std::function<std::vector<SettingsChoice>()> refresh = picker_.refresh;
    const std::vector<SettingsChoice> choices = refresh();
    rebuild(choices);
}

void SettingsChoiceMenu::menuDidClose() { tracking_ = false; }

void SettingsChoiceMenu::rebuild(const std::vector<SettingsChoice>& choices) {
    items_.clear();
    const std::string current = picker_.selection ? picker_.selection() : std::string{};
    bool listed = false;
    for (const SettingsChoice& choice : choices) listed = listed || choice.value == current;
    // Added first, so that buttonTitle finds it at the front when nothing is selected. It is
    // disabled and hidden, and serves only as the button's text.
    if (picker_.placeholder && !listed)
        items_.push_back({Kind::placeholder, *picker_.placeholder, std::nullopt, false, true});
    // Exactly 20 choices give no search field, 21 do.
    if (choices.size() > searchThreshold) items_.push_back({Kind::search, {}, std::nullopt});
    for (const SettingsChoice& choice : choices) items_.push_back({Kind::choice, choice.title, choice.value});
    if (picker_.otherTitle) {
        items_.push_back({Kind::separator, {}, std::nullopt});
        items_.push_back({Kind::other, *picker_.otherTitle, std::nullopt});
    }
    // The selection must be found before the tooltip is set, since buttonTitle reads it.
    selectCurrent();
    toolTip_ = buttonTitle();
}

void SettingsChoiceMenu::selectCurrent() {
    selected_.reset();
    const std::string current = picker_.selection ? picker_.selection() : std::string{};
    for (std::size_t index = 0; index < items_.size(); ++index) {
        // An item without a value never equals the text, not even an empty one, so separators and
        // the search field cannot be selected. With duplicate values the first wins.
        if (items_[index].value == current) {
            selected_ = index;
            return;
        }
    }
}

std::string SettingsChoiceMenu::buttonTitle() const {
    if (selected_) return items_[*selected_].title;
    return items_.empty() ? std::string{} : items_.front().title;
}

void SettingsChoiceMenu::filter(const std::string& text, const std::string& locale) {
    for (SettingsChoiceItem& item : items_) {
        // Skips the items that are not choices, so the placeholder stays hidden and the search
        // field stays visible while the user types.
        if (!item.value) continue;
        item.hidden = !text.empty() && !settingsTitleContains(item.title, text, locale);
    }
}

void SettingsChoiceMenu::choose(std::size_t index) {
    if (index >= items_.size()) return;
    const SettingsChoiceItem& item = items_[index];
    if (item.kind == Kind::other && picker_.chooseOther) {
        // The extra item is an action and not a value, so the selection goes back to the current
        // one.
        selectCurrent();
        // After the current event: the action may open a window or change the choices.
        main_->post([action = picker_.chooseOther] { action(); });
        return;
    }
    if (!item.value) return;
    selected_ = index;
    if (picker_.setSelection) picker_.setSelection(*item.value);
    toolTip_ = buttonTitle();
}

bool settingsTitleContains(const std::string& text, const std::string& term, const std::string& locale) {
    if (term.empty()) return true;
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale where = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
    // The POSIX locale orders capitals apart from small letters even at primary strength.
    if (std::string_view(where.getName()).find("POSIX") != std::string_view::npos) where = icu::Locale::getRoot();
    const icu::UnicodeString pattern = icu::UnicodeString::fromUTF8(term);
    const icu::UnicodeString target = icu::UnicodeString::fromUTF8(text);
    icu::StringSearch search(pattern, target, where, nullptr, status);
    // If the search cannot be set up, a case-folded comparison takes over, in which accents do
    // count.
    if (U_FAILURE(status)) return icu::UnicodeString(target).foldCase().indexOf(icu::UnicodeString(pattern).foldCase()) >= 0;
    // Primary strength: base letters only, so case and accents do not count.
    search.getCollator()->setStrength(icu::Collator::PRIMARY);
    // The search has to be reset after the strength change to take it up. With it, "ecole" finds
    // "École".
    search.reset();
    const std::int32_t found = search.first(status);
    return U_SUCCESS(status) && found != USEARCH_DONE;
}

} // namespace TavikDesktop
