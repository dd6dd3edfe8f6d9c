/*
 * Builds the shortcuts and about pages from plain widgets and puts together the builders for the
 * whole window. Both pages resolve their texts once, in the language the view has at that time.
 * After that only the error label of the shortcuts page follows the bridge's change signal.
 */
#include "settings/SettingsPages.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "updates/AboutPane.hpp"
#include "settings/ApplicationIcon.hpp"
#include "settings/CaptionsPageWidget.hpp"
#include "settings/SettingsBlockWidgets.hpp"
#include <QMessageBox>

#include "shortcuts/ShortcutRecorderWidget.hpp"
#include "settings/SettingsLanguagesPage.hpp"
#include "shortcuts/ShortcutsPage.hpp"
#include "common/WidgetText.hpp"

namespace TavikDesktop {

// Makes one box per group, in which a line becomes either a note or a titled recorder for its
// action. The early return comes before the error label and its connection, so these exist only
// for a view that had shortcuts when the page was built.
QWidget* buildShortcutsPage(SettingsViewBridge& bridge) {
    SettingsView& view = bridge.view();
    const DesktopLocalization text = view.localization();
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(20);
    if (!view.shortcuts()) return page; // no hot-key facility: nothing to record
    for (const ShortcutsPageGroup& group : ShortcutsPage::groups()) {
        auto* box = new SettingsGroup(localizedQtText(group.titleKey, text));
        for (const ShortcutsPageLine& line : group.lines) {
            if (line.kind == ShortcutsPageLine::Kind::note) {
                box->addRow(new SettingsNote(localizedQtText(line.key, text)));
                continue;
            }
            auto* recorder = new ShortcutRecorderWidget(view.shortcuts(), line.action, text);
            box->addRow(settingRow(localizedQtText(line.key, text), recorder));
        }
        layout->addWidget(box);
    }
    // The registry's own message, verbatim and in red, while it has one.
    auto* error = new SettingsNote(QString());
    error->setObjectName(QStringLiteral("shortcutsError"));
    error->setStyleSheet(QStringLiteral("color: #d33;"));
    layout->addWidget(error);
    // Weak, so that the connection does not keep the view alive; once the view is gone the label
    // is emptied and hidden.
    std::weak_ptr<SettingsView> weak = view.weak_from_this();
    auto update = [weak, error] {
        auto view = weak.lock();
        const auto message = view ? ShortcutsPage::error(*view->shortcuts()) : std::nullopt;
        error->setText(message ? qtText(*message) : QString());
        error->setVisible(message.has_value());
    };
    // The signal reports later changes only, so an error that is already there has to be read once
    // by hand.
    update();
    // With the label as context object the connection ends when the label is destroyed, so the
    // captured pointer is not used after that.
    QObject::connect(&bridge, &SettingsViewBridge::changed, error, update);
    return page;
}

// Reads everything while building and connects to nothing, so the page stays as it is until it is
// built again.
QWidget* buildAboutPage(SettingsViewBridge& bridge) {
    const DesktopLocalization text = bridge.view().localization();
    const AboutView about{DesktopBuildInfo::current()};
    auto* page = new QWidget;
    auto* layout = new QHBoxLayout(page);
    layout->setContentsMargins(AboutView::horizontalPadding, 0, AboutView::horizontalPadding, 0);
    layout->setSpacing(AboutView::spacing);
    auto* icon = new QLabel(page);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    icon->setFixedSize(AboutView::iconSize, AboutView::iconSize);
    icon->setPixmap(applicationIcon().pixmap(AboutView::iconSize, AboutView::iconSize));
    layout->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(AboutView::textSpacing);
    auto* title = new QLabel(qtText(about.title(text)), page);
    // Changes the size on a copy of the label's own font, which keeps its family and style.
    QFont titleFont = title->font();
    titleFont.setPointSize(AboutView::titleFontSize);
    title->setFont(titleFont);
    auto* build = new QLabel(qtText(about.buildLine()), page);
    build->setObjectName(QStringLiteral("aboutBuild"));
    QFont buildFont = build->font();
    buildFont.setPointSize(AboutView::buildLineFontSize);
    build->setFont(buildFont);
    // Takes the muted colour from the palette instead of fixing one, so it fits the colour scheme
    // in use.
    build->setForegroundRole(QPalette::PlaceholderText);
    build->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    texts->addWidget(title);
    texts->addWidget(build);
    layout->addLayout(texts);
    // Takes up the spare width, which keeps the icon and the texts together at the leading edge.
    layout->addStretch(1);
    return page;
}

// The builders are matched to the struct's fields by position: general, languages, captions,
// shortcuts, about. They share one type, so a swapped order would compile and show the wrong
// pages. The options are captured by value and outlive this call.
SettingsPageBuilders standardSettingsPages(GeneralPageOptions general) {
    return {[general](SettingsViewBridge& bridge) -> QWidget* { return makeGeneralPage(bridge, general); },
            [](SettingsViewBridge& bridge) -> QWidget* { return makeLanguagesPage(bridge); }, buildCaptionsPage,
            buildShortcutsPage, buildAboutPage};
}

} // namespace TavikDesktop
