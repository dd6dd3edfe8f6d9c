#pragma once

// One row of the status menu, without the toolkit: every top-level item (separators included) is
// drawn by a row so that all share one look: title, right-aligned value, checkmark, chevron,
// shortcut, status dot and a rounded highlight under the pointer. The row reads its item when asked
// and keeps only what the item cannot carry; the Qt menu paints what draw() returns. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TavikDesktop {

class TrayMenuRow;
struct TrayMenu;

// One item of the status menu or of a submenu; a row reads it when asked.
struct TrayMenuItem {
    std::string title;
    bool checked = false;
    bool enabled = true;
    bool separator = false;
    bool hidden = false;
    std::shared_ptr<TrayMenu> submenu;  // none: the item has no submenu
    std::string keyEquivalent;          // a letter, or empty
    std::function<void()> action;       // empty: the item only opens its submenu
    std::function<bool()> openSubmenu;  // an assistive press on an item without action
    std::optional<std::string> toolTip;
    std::string accessory;              // right-aligned after the title in its own column, e.g. a group
    bool checkBox = false;              // a box that toggles without closing the menu
    bool choice = false;                // one of its menu's single choices: picking it again keeps its tick
    bool note = false;                  // a sentence, wrapped within the menu's width
    std::optional<std::string> application; // the application whose icon the item shows
    std::shared_ptr<TrayMenuRow> row;   // the custom row that draws the item, if any
};

struct TrayMenu {
    std::vector<std::shared_ptr<TrayMenuItem>> items;
};

enum class TrayColor { label, secondaryLabel, disabledText, selectedText, separator, red, orange, green };

enum class TrayAccessibilityRole { none, staticText, menuItem };

struct TrayRect {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const TrayRect&, const TrayRect&) = default;
};

// The menu font: text widths and the line's extent (descender negative).
struct TrayFont {
    std::function<double(std::string_view)> width;
    double ascender = 12;
    double descender = -4;
};

// What to paint, in points, y growing upwards from the row's bottom edge.
struct TrayRowDrawing {
    struct Text {
        std::string text;
        TrayRect rect;
        TrayColor color = TrayColor::label;
        bool rightAligned = false; // every text truncates at its tail
        friend bool operator==(const Text&, const Text&) = default;
    };
    std::optional<TrayRect> line; // a separator's line, in the separator colour
    std::optional<TrayRect> dot;  // the status dot, in the row's status colour
    std::vector<Text> texts;      // title, then value and shortcut when shown
    std::optional<TrayRect> checkmark;
    std::optional<TrayRect> chevron;
    TrayColor symbolColor = TrayColor::label;
};

class TrayMenuRow {
public:
    static constexpr double initialWidth = 300;
    static constexpr double itemHeight = 28;
    static constexpr double separatorHeight = 9;
    static constexpr double textOpticalOffset = 1;

    TrayMenuRow(std::weak_ptr<TrayMenuItem> item, std::string value, bool informationOnly, TrayFont font);

    // Told whenever the row needs to be painted again.
    std::function<void()> needsDisplay;
    // Closes the menu after a row performed its item's action.
    std::function<void()> closeMenu;

    const std::string& value() const noexcept { return value_; }
    void setValue(std::string value);
    const std::optional<std::string>& shortcutDescription() const noexcept { return shortcutDescription_; }
    void setShortcutDescription(std::optional<std::string> description);
    // A status line: a dot in this colour before the title.
    const std::optional<TrayColor>& statusColor() const noexcept { return statusColor_; }
    void setStatusColor(std::optional<TrayColor> color);
    bool highlighted() const noexcept { return highlighted_; }
    // Pointer enter and leave, and the menu's own highlight.
    void setHighlighted(bool highlighted);

    double height() const;
    bool selectionVisible() const;
    std::string shortcutText() const;
    double trailingWidth() const;
    double preferredWidth() const;
    // `scale`: device pixels per point of the row's screen, 0 without one.
    TrayRowDrawing draw(double width, double scale) const;

    // A click: performs the enabled item's action and closes the menu; false when nothing happened.
    bool click();

    TrayAccessibilityRole accessibilityRole() const;
    std::optional<std::string> accessibilityLabel() const;
    std::optional<int> accessibilityValue() const;
    bool accessibilityEnabled() const;
    bool accessibilityPress();

private:
    void changed();

    std::weak_ptr<TrayMenuItem> item_;
    bool informationOnly_;
    std::string value_;
    std::optional<std::string> shortcutDescription_;
    std::optional<TrayColor> statusColor_;
    bool highlighted_ = false;
    TrayFont font_;
};

} // namespace TavikDesktop
