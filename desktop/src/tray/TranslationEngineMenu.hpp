#pragma once

// The translation services offered in the status menu and the settings window's picker, each with
// its group (on-device or online), and the menu both show: a tick on the current service and the
// group labels right-aligned in one column. Choosing reports the service and changes nothing else.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Contracts/BackendNames.hpp"
#include "localization/Localization.hpp"

namespace TavikDesktop {

struct TranslationEngine {
    std::string_view titleKey;
    TavikServices::TranslationService service;
    std::string_view groupKey; // empty: no group
};

inline constexpr std::array<TranslationEngine, 3> translationEngines{{
    {"translation.apple", TavikServices::TranslationService::system, "translation.offline"},
    {"translation.google", TavikServices::TranslationService::web, "translation.online"},
    {"tray.translation_off", TavikServices::TranslationService::none, ""},
}};

class TranslationEngineMenu {
public:
    struct Item {
        bool separator = false;
        std::string title{};
        std::string group{}; // empty: no group label
        std::string identifier{}; // the service's stored name
        bool checked = false;
        std::optional<std::string> accessibilityLabel{}; // "title, group" for grouped items
        friend bool operator==(const Item&, const Item&) = default;
    };

    explicit TranslationEngineMenu(std::function<void(const std::string&)> select) : select(std::move(select)) {}

    std::function<void(const std::string&)> select;

    // `width` measures a text in the menu font. Without `webTranslatorSetUp` the web translator's
    // group label says that it is not set up.
    void fill(const DesktopLocalization& localization, const TavikServices::TranslationServiceName& selected,
              const std::function<double(std::string_view)>& width, bool webTranslatorSetUp = true);
    const std::vector<Item>& items() const noexcept { return items_; }
    // Where the right-aligned group column ends: widest title + 40 + widest group label.
    double groupTabStop() const noexcept { return groupTabStop_; }
    // A chosen item: separators report nothing.
    void choose(const Item& item) const;

    // A service's title; a service not offered is shown by its stored name.
    static std::string title(const TavikServices::TranslationServiceName& service, const DesktopLocalization& localization);

private:
    std::vector<Item> items_;
    double groupTabStop_ = 0;
};

} // namespace TavikDesktop
