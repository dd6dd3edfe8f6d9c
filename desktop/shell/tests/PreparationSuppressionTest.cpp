// While a translation-language window is on screen the shortcut feedback is held back: the desktop
// follows the windows' count and tells the model, whose feedback the panel shows.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "companions/DesktopCompanionSet.hpp"
#include "companions/TrayCompanions.hpp"
#include "desktop/Desktop.hpp"
#include "desktop/DesktopModelAdapter.hpp"
#include "DesktopModelTestSupport.hpp"
#include "FakeDesktopModel.hpp"
#include "ShortcutTestSupport.hpp"
#include "run/TranslationPreparation.hpp"
#include "test_support/QtApplication.hpp"

using namespace TavikDesktop;

namespace {

// Opens and closes preparation windows around a running desktop and checks when shortcut feedback
// is held back. One test joins the real model to a fake shortcut facility and looks at the panel
// itself; the others read the list of true and false values that the fake model received. These
// two callbacks are stubs for bootstrap, which must run before a window counts. The main loops are
// manual, so work queued on them runs only when a test turns them.
std::int32_t accept(const std::uint8_t*, std::intptr_t) { return 1; }
void ignoreSelection(std::uint64_t, std::uint32_t, double, double) {}

// A window for English to Catalan among `windows` that draws nothing and waits.
std::shared_ptr<TranslationPreparationWindow> openWindow(std::shared_ptr<tavik::platform::ManualMainLoop> main,
                                                         std::shared_ptr<PreparationWindows> windows) {
    TranslationPreparationWindow::Services services;
    services.main = std::move(main);
    services.windows = std::move(windows);
    // With a virtual clock and a fake translator, nothing here hangs on real time or on a
    // translator installed on the machine; the tests end each window with close().
    services.clock = std::make_shared<tavik::platform::VirtualClock>();
    services.translator = tavik::platform::FakeSystemTranslator::make();
    auto window = TranslationPreparationWindow::make("en-US", "ca", DesktopLocalization::english(), services);
    window->show();
    return window;
}

TEST(PreparationSuppression, AShortcutPressedWhileAWindowShowsGivesNoPanelUntilItCloses) {
    tavik::test_support::ensureQtApplication();
    support::ModelFixture f;
    auto model = f.make();
    auto facility = std::make_shared<TavikDesktop::testing::FakeFacility>();
    DesktopCompanionSet::Pieces pieces;
    pieces.feedbackPanel = FeedbackPanel::make;
    // The set and the test share one facility object, so the key events sent through it below
    // reach the set's shortcuts.
    pieces.shortcutFacility = [facility] { return facility; };
    pieces.reduceMotion = [] { return true; };
    auto set = DesktopCompanionSet::make(model, f.main, pieces);
    const std::string reset = set->shortcuts()->name(ShortcutAction::resetPosition);
    // Bindings are keyed by the name the set gives the action, so the set has to exist first. The
    // binding is in place before bootstrap starts the desktop.
    facility->bindings[reset] = TavikDesktop::testing::ctrlAltR;
    auto adapter = std::make_shared<DesktopModelAdapter>(model, f.main);
    auto desktop = std::make_shared<Desktop>(adapter, f.main, f.store, f.clock);
    desktop->setCompanions(set);
    desktop->bootstrap(accept, ignoreSelection);
    auto* panel = dynamic_cast<FeedbackPanel*>(set->feedbackPanel().get());
    ASSERT_TRUE(panel);
    // Turns the manual loop first, for work queued by the model, and then Qt's own loop for the
    // widgets. panel() is tested before isVisible() because it can be null while nothing has been
    // shown.
    auto shown = [&] {
        f.main->runUntilIdle();
        QCoreApplication::processEvents();
        return panel->window()->panel() && panel->window()->panel()->isVisible();
    };

    // The window has to join the adapter's own list, since that is the one this desktop follows.
    auto window = openWindow(f.main, adapter->preparationWindows());
    // One press and release, sent while the window is open. Nothing is pressed after the close, so
    // a panel seen then shows the result that was held back.
    facility->send(reset, ShortcutFacility::KeyEvent::down);
    facility->send(reset, ShortcutFacility::KeyEvent::up);
    EXPECT_FALSE(shown()) << "the result waits while the window shows";
    window->close();
    EXPECT_TRUE(shown()) << "and shows once it closed";
    desktop->shutdown();
    f.main->runUntilIdle();
}

TEST(PreparationSuppression, TheDesktopFollowsTheWindowsFromStartUpToShutDown) {
    tavik::test_support::ensureQtApplication();
    auto main = std::make_shared<tavik::platform::ManualMainLoop>();
    auto model = std::make_shared<FakeDesktopModel>();
    auto desktop = std::make_shared<Desktop>(model, main, std::make_shared<tavik::platform::MemorySettingsStore>(),
                                             std::make_shared<tavik::platform::VirtualClock>());
    openWindow(main, model->preparationWindows())->close(); // before start-up: not followed
    desktop->bootstrap(accept, ignoreSelection);
    auto first = openWindow(main, model->preparationWindows());
    auto second = openWindow(main, model->preparationWindows());
    second->close();
    first->close();
    // One value for each change in the count, even when the answer stays the same: first opens (1,
    // true), second opens (2, true), second closes (1, true), first closes (0, false). Feedback is
    // released only at zero, and the window closed before bootstrap adds nothing.
    EXPECT_EQ(model->feedbackSuppressed, (std::vector<bool>{true, true, true, false}));
    desktop->shutdown();
    model->pendingShutdown();
    openWindow(main, model->preparationWindows())->close(); // after shut-down: not followed
    EXPECT_EQ(model->feedbackSuppressed.size(), 4u);
}

TEST(PreparationSuppression, EachDesktopFollowsOnlyTheWindowsItsOwnStartUpOpens) {
    tavik::test_support::ensureQtApplication();
    auto main = std::make_shared<tavik::platform::ManualMainLoop>();
    std::vector<std::shared_ptr<FakeDesktopModel>> models{std::make_shared<FakeDesktopModel>(),
                                                          std::make_shared<FakeDesktopModel>()};
    std::vector<std::shared_ptr<Desktop>> desktops;
    // Both desktops are started before a window opens and share one main loop, so a mix-up between
    // their windows would show in the second model's list.
    for (const auto& model : models) {
        desktops.push_back(std::make_shared<Desktop>(model, main, std::make_shared<tavik::platform::MemorySettingsStore>(),
                                                     std::make_shared<tavik::platform::VirtualClock>()));
        desktops.back()->bootstrap(accept, ignoreSelection);
    }
    openWindow(main, models[0]->preparationWindows())->close();
    EXPECT_EQ(models[0]->feedbackSuppressed, (std::vector<bool>{true, false}));
    EXPECT_TRUE(models[1]->feedbackSuppressed.empty()) << "the other desktop's window";
    for (const auto& desktop : desktops) desktop->shutdown();
    for (const auto& model : models) model->pendingShutdown();
}

} // namespace
