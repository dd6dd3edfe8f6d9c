/*
 * Lays out one menu row as data: rectangles, texts and colour roles that a toolkit can paint, plus
 * the row's click and accessibility answers. The row holds its item weakly and reads title,
 * enabled state, check and submenu from it at each call, so an expired item yields defaults or an
 * empty drawing. Value, shortcut description, status colour and highlight live in the row, and
 * setting one asks for a redraw. Measuring and drawing share the same trailing width, so a row
 * drawn at its preferred width has room for title and value.
 */
#include "tray/TrayMenuRow.hpp"

#include <algorithm>
#include <cctype>

namespace TavikDesktop {
namespace {

constexpr double inset = 16;     // left and right text margin
constexpr double valueGap = 28;  // between title and value
constexpr double dotSize = 5;
// The dot covers 16 to 21, which leaves 6 points before the text.
constexpr double dotTextX = 27;
constexpr double checkmarkSize = 12;
constexpr double chevronSize = 10;

} // namespace

TrayMenuRow::TrayMenuRow(std::weak_ptr<TrayMenuItem> item, std::string value, bool informationOnly, TrayFont font)
    : item_(std::move(item)), informationOnly_(informationOnly), value_(std::move(value)), font_(std::move(font)) {}

void TrayMenuRow::changed() {
    // The callback may be unset, and calling an empty std::function throws.
    if (needsDisplay) needsDisplay();
}

void TrayMenuRow::setValue(std::string value) {
    value_ = std::move(value);
    changed();
}

void TrayMenuRow::setShortcutDescription(std::optional<std::string> description) {
    shortcutDescription_ = std::move(description);
    changed();
}

void TrayMenuRow::setStatusColor(std::optional<TrayColor> color) {
    statusColor_ = color;
    changed();
}

void TrayMenuRow::setHighlighted(bool highlighted) {
    highlighted_ = highlighted;
    changed();
}

double TrayMenuRow::height() const {
    auto item = item_.lock();
    return item && item->separator ? separatorHeight : itemHeight;
}

bool TrayMenuRow::selectionVisible() const {
    auto item = item_.lock();
    return highlighted_ && item && item->enabled && !item->separator;
}

// The description replaces only the text: an item without a key equivalent shows no shortcut even
// when a description is set. Otherwise "q" becomes "Ctrl+Q" and "," stays as it is.
std::string TrayMenuRow::shortcutText() const {
    auto item = item_.lock();
    if (!item || item->keyEquivalent.empty()) return {};
    if (shortcutDescription_) return *shortcutDescription_;
    std::string key = item->keyEquivalent;
    // Taken as unsigned char because toupper is undefined for negative values other than EOF.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return "Ctrl+" + key;
}

double TrayMenuRow::trailingWidth() const {
    auto item = item_.lock();
    const bool submenu = item && item->submenu;
    const bool checked = item && item->checked;
    if (submenu && checked) return 54;
    if (submenu || checked) return 34;
    // The shortcut is drawn 16 points from the right edge, so 36 leaves 20 points between it and
    // the title or value.
    if (auto shortcut = shortcutText(); !shortcut.empty()) return font_.width(shortcut) + 36;
    return inset;
}

// A title 100 wide with a value 60 wide and a submenu gives 100 + 16 + 60 + 28 + 34 = 238.
double TrayMenuRow::preferredWidth() const {
    auto item = item_.lock();
    double width = font_.width(item ? item->title : std::string()) + inset;
    if (!value_.empty()) width += font_.width(value_) + valueGap;
    return width + trailingWidth();
}

TrayRowDrawing TrayMenuRow::draw(double width, double scale) const {
    TrayRowDrawing drawing;
    auto item = item_.lock();
    if (!item) return drawing;
    const double height = this->height();
    const double middle = height / 2;
    if (item->separator) {
        // One device pixel thick: half a point at scale 2, which also stands in for a zero or
        // negative scale.
        drawing.line = TrayRect{inset, middle, width - 2 * inset, 1 / (scale > 0 ? scale : 2)};
        return drawing;
    }
    const double lineHeight = font_.ascender - font_.descender;
    const double textY = (height - lineHeight) * 0.5 + textOpticalOffset;
    if (statusColor_) {
        drawing.dot = TrayRect{inset, middle - dotSize / 2, dotSize, dotSize};
        drawing.texts.push_back(
            {item->title, {dotTextX, textY, width - dotTextX - inset, lineHeight}, TrayColor::secondaryLabel, false});
        return drawing;
    }
    const bool selected = highlighted_ && item->enabled;
    const TrayColor titleColor = informationOnly_ ? TrayColor::secondaryLabel
                                 : !item->enabled ? TrayColor::disabledText
                                 : selected       ? TrayColor::selectedText
                                                  : TrayColor::label;
    const TrayColor accessoryColor = selected ? TrayColor::selectedText : TrayColor::secondaryLabel;
    // In a 300-point submenu row the content ends at 268, 6 points before the chevron at 274.
    const double right = width - trailingWidth() + (item->submenu ? 2 : 0);
    // The title keeps its full width first; the value shrinks, down to nothing, before it does.
    const double titleWidth = font_.width(item->title);
    // Continuing with that row, a title of 150 leaves 268 - 16 - 150 - 28 = 74, so a value of 100
    // is cut to 74. A title of 250 leaves no room: the value gets zero width and the title itself
    // is cut to 224.
    const double valueRoom = std::max(right - inset - titleWidth - valueGap, 0.0);
    const double valueWidth = value_.empty() ? 0 : std::min(font_.width(value_), valueRoom);
    const double titleRight = value_.empty() ? right : right - valueWidth - valueGap;
    drawing.texts.push_back({item->title, {inset, textY, std::max(titleRight - inset, 0.0), lineHeight}, titleColor, false});
    if (!value_.empty())
        drawing.texts.push_back({value_, {right - valueWidth, textY, valueWidth, lineHeight}, accessoryColor, true});
    drawing.symbolColor = titleColor;
    // Beside a submenu the checkmark ends 32 points from the edge, clear of the chevron that
    // starts at 26; alone it ends at the 16-point margin.
    if (item->checked)
        drawing.checkmark = TrayRect{width - (item->submenu ? 44 : 28), (height - checkmarkSize) * 0.5,
                                     checkmarkSize, checkmarkSize};
    if (item->submenu) {
        drawing.chevron = TrayRect{width - 26, (height - chevronSize) * 0.5, chevronSize, chevronSize};
    } else if (!item->keyEquivalent.empty()) {
        const auto shortcut = shortcutText();
        const double shortcutWidth = font_.width(shortcut);
        drawing.texts.push_back({shortcut, {width - inset - shortcutWidth, textY, shortcutWidth, lineHeight},
                                 accessoryColor, true});
    }
    return drawing;
}

// False means nothing ran and the menu was not asked to close, as for a disabled item or one
// without an action.
bool TrayMenuRow::click() {
    auto item = item_.lock();
    if (!item || !item->enabled || !item->action) return false;
    auto action = item->action; // the action may rebuild the menu and release the item
    action();
    if (closeMenu) closeMenu();
    return true;
}

TrayAccessibilityRole TrayMenuRow::accessibilityRole() const {
    auto item = item_.lock();
    if (item && item->separator) return TrayAccessibilityRole::none;
    return informationOnly_ || statusColor_ ? TrayAccessibilityRole::staticText : TrayAccessibilityRole::menuItem;
}

std::optional<std::string> TrayMenuRow::accessibilityLabel() const {
    auto item = item_.lock();
    if (!item) return std::nullopt;
    return value_.empty() ? item->title : item->title + ": " + value_;
}

std::optional<int> TrayMenuRow::accessibilityValue() const {
    // Rows read out as static text have no checked state at all, unlike an unchecked item, which
    // reports 0.
    if (statusColor_ || informationOnly_) return std::nullopt;
    auto item = item_.lock();
    return item && item->checked ? 1 : 0;
}

bool TrayMenuRow::accessibilityEnabled() const {
    // Static text counts as enabled whatever its item says; a press still checks the item's own
    // flag.
    if (informationOnly_ || statusColor_) return true;
    auto item = item_.lock();
    return item && item->enabled;
}

bool TrayMenuRow::accessibilityPress() {
    auto item = item_.lock();
    if (!item || !item->enabled) return false;
    // An action takes precedence over opening the submenu; with neither, the press reports false.
    if (item->action) return click();
    return item->openSubmenu ? item->openSubmenu() : false;
}

} // namespace TavikDesktop
