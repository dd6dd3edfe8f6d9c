/*
 * Drives a tray menu through its item actions, openings, closings and refreshes, and compares the
 * rows, ticks, callbacks and stored preferences that result. Two copies of the preferences matter:
 * those the model stores, and a draft the tray holds while the menu is open, whose edits reach the
 * model once the opening ends. Most cases prepare the fixture first, then call make(), act on an
 * item and call refresh() before reading the rows. Work left on the main loop has to be run before
 * its result can be seen. A refresh or a close may replace items, so they are usually looked up
 * again.
 */
#include <gtest/gtest.h>

#include "shortcuts/ShortcutRecorder.hpp"
#include "TrayTestSupport.hpp"

using namespace TavikDesktop;

namespace {

using support::TrayFixture;

// Expected titles are looked up by key in the English texts, so rewording a text does not break a
// test, while an item built from a differently worded key still does.
std::string text(std::string_view key, const std::vector<std::string>& arguments = {}) {
    return support::englishText(key, arguments);
}

// Applies a case's change to plain defaults, which gives trayMenuLayout an input that does not
// pass through the model. The layout expected and the tray's own entries are then derived
// separately.
AppPreferences stored(const std::function<void(AppPreferences&)>& change) {
    auto preferences = AppPreferences::defaults("/tmp/tavik-models");
    change(preferences);
    return preferences;
}

// Opens the menu and ticks French as a further candidate.
void openAndTickFrench(TrayFixture& t) {
    // The menu is still open on return, so the tick exists only in the draft. Each caller decides
    // how the opening ends and what becomes of the edit.
    t.make();
    t.open();
    TrayFixture::find(*t.top(TrayMenuEntry::recognitionAutomatic)->submenu,
                      languageDisplayName("fr-FR", false, DesktopLocalization::english()))
        ->action();
}

} // namespace

// The expected order comes from trayMenuLayout for the same preferences; the loop then pairs each
// entry with the menu item at the same index and checks its row and title.
TEST(TrayMenuController, ItemsFollowTheLayoutWithTitlesRowsAndShortcuts) {
    using E = TrayMenuEntry;
    struct Case {
        const char* name;
        std::function<void(AppPreferences&)> preferences;
        bool updates;
    };
    const Case cases[] = {
        {"system audio", [](AppPreferences&) {}, false},
        {"microphone, cloud engine", [](AppPreferences& p) { p.configuration.source = TavikServices::CaptureSourceKind::microphone; p.configuration.backend = TavikServices::RecognitionBackend::cloud; }, false},
        {"application, with updates", [](AppPreferences& p) { p.configuration.applicationExecutable = "/usr/bin/player"; }, true},
    };
    for (const auto& c : cases) {
        TrayFixture t(c.preferences);
        // Has to be set before make(): a fixture without this function gets no update item at all,
        // as opposed to a disabled one.
        if (c.updates) t.canCheckForUpdates = [] { return true; };
        t.facility->bindings["tavik_transcription"] = TavikDesktop::testing::ctrlAltT;
        // The binding goes into the facility before the registry is made from it, and the registry
        // exists before the tray, so the first build of the menu can already show the combination.
        t.shortcuts = DesktopShortcuts::make("tavik", t.facility, t.f.main);
        auto& tray = t.make();
        EXPECT_EQ(tray.entries(), trayMenuLayout(stored(c.preferences), c.updates)) << c.name;
        // An assertion rather than an expectation, because the loop below uses one index for both
        // lists and would read past the end of the shorter one.
        ASSERT_EQ(tray.entries().size(), tray.menu().items.size());
        for (std::size_t i = 0; i < tray.entries().size(); ++i) {
            const auto& item = *tray.menu().items[i];
            EXPECT_TRUE(item.row) << c.name << " item " << i; // every top-level item, separators too
            // An empty key means that the entry has no fixed title to compare; for such an entry
            // only the presence of its row is checked.
            if (auto key = titleKey(tray.entries()[i]); !key.empty()) {
                EXPECT_EQ(item.title, text(key)) << c.name;
            }
        }
        EXPECT_EQ(tray.menu().items[0]->row->shortcutText(), combinationText(TavikDesktop::testing::ctrlAltT)) << c.name;
        EXPECT_EQ(t.top(E::resetPosition)->row->shortcutText(), "") << c.name; // no binding
        EXPECT_EQ(t.top(E::quit)->row->shortcutText(), "Ctrl+Q") << c.name;
        EXPECT_EQ(t.top(E::openSettings)->row->shortcutText(), "Ctrl+,") << c.name;
        EXPECT_GE(tray.rowWidth(), 300) << c.name;
        EXPECT_LE(tray.rowWidth(), 420) << c.name;
    }
}

TEST(TrayMenuController, CommandsReachTheDesktopAndTheUpdaterOnlyWhenItCanCheck) {
    TrayFixture t;
    bool canCheck = false;
    // Captures the flag by reference, so assigning canCheck later changes the answer without
    // making the fixture again.
    t.canCheckForUpdates = [&] { return canCheck; };
    t.make();
    EXPECT_FALSE(t.top(TrayMenuEntry::checkForUpdates)->enabled);
    t.top(TrayMenuEntry::checkForUpdates)->action(); // a click that races the flag does nothing
    canCheck = true;
    // The rebuild asks the function again, which now returns true, and the item becomes enabled.
    t.tray->rebuildMenu();
    EXPECT_TRUE(t.top(TrayMenuEntry::checkForUpdates)->enabled);
    for (auto entry : {TrayMenuEntry::checkForUpdates, TrayMenuEntry::resetPosition, TrayMenuEntry::openSettings,
                       TrayMenuEntry::quit})
        t.top(entry)->action();
    // Exactly four calls in the order of the loop. Had the click on the disabled item got through,
    // "updates" would be listed twice.
    EXPECT_EQ(t.calls, (std::vector<std::string>{"updates", "reset", "settings", "quit"}));

    // With no function to ask, the item is left out of the layout, and item() answers null instead
    // of a disabled entry.
    TrayFixture without;
    without.make();
    EXPECT_EQ(without.tray->item(TrayMenuEntry::checkForUpdates), nullptr);
}

TEST(TrayMenuController, ItemsChangeTheStoredPreferences) {
    using E = TrayMenuEntry;
    // Translation starts off so that the later step can show a target language switching it on.
    TrayFixture t([](AppPreferences& p) { p.configuration.translation = TavikServices::TranslationService::none; });
    t.make();
    // Returns the model's preferences by reference and fetches them on each call, so every check
    // sees the values stored at that moment. Without the explicit return type the lambda would
    // return a copy.
    const auto& preferences = [&]() -> const AppPreferences& { return t.model->preferences(); };

    t.sub(E::source, text("source.microphone"))->action();
    t.tray->refresh();
    EXPECT_EQ(preferences().configuration.source, TavikServices::CaptureSourceKind::microphone);
    // The choice of source changes the layout itself: the microphone entry is now at index 4, and
    // the next step depends on its submenu being there.
    EXPECT_EQ(t.tray->entries()[4], E::microphone);

    t.sub(E::microphone, "Headset")->action();
    t.tray->refresh();
    // The item is found by the device's name, but what is stored is its UID; the row turns the UID
    // back into the name.
    EXPECT_EQ(preferences().microphoneUID, "bt-headset");
    EXPECT_EQ(t.top(E::microphone)->row->value(), "Headset");

    t.sub(E::recognitionEngine, text("recognition.soniox"))->action();
    t.tray->refresh();
    EXPECT_EQ(preferences().configuration.backend, TavikServices::RecognitionBackend::cloud);
    EXPECT_EQ(t.top(E::recognitionEngine)->row->value(), text("recognition.soniox"));
    // The speakers item comes with the cloud engine just chosen. The assertion ends the test here
    // if it is absent, before the lines below dereference it.
    ASSERT_TRUE(t.tray->item(E::speakers));
    EXPECT_FALSE(t.top(E::speakers)->checked);
    t.top(E::speakers)->action();
    EXPECT_TRUE(preferences().configuration.diarization);

    // Translation off: the toggle offers to enable it; choosing a target switches it on.
    EXPECT_EQ(t.top(E::translation)->row->value(), text("tray.translation_off"));
    EXPECT_EQ(t.top(E::translation)->submenu->items[0]->title, text("translation.enable"));
    EXPECT_TRUE(TrayFixture::checked(*t.top(E::translation)->submenu).empty());
    // Index 0 is the toggle and index 1 its separator, so index 2 is the first target language.
    const auto target = t.top(E::translation)->submenu->items[2];
    target->action();
    t.tray->refresh();
    // Checks only that some service was turned on. Which one a pick selects is not fixed here; the
    // next step chooses one explicitly.
    EXPECT_NE(preferences().configuration.translation, TavikServices::TranslationService::none);
    EXPECT_EQ(t.top(E::translation)->submenu->items[0]->title, text("translation.disable"));
    EXPECT_EQ(TrayFixture::checked(*t.top(E::translation)->submenu), std::vector<std::string>{target->title});

    t.sub(E::translationEngine, text("translation.google"))->action();
    t.tray->refresh();
    EXPECT_EQ(preferences().configuration.translation, TavikServices::TranslationService::web);
    EXPECT_EQ(t.top(E::translationEngine)->row->value(), text("translation.google"));
    EXPECT_EQ(t.sub(E::translationEngine, text("translation.google"))->accessory, text("translation.online"));

    t.sub(E::captions, text("captions.translation"))->action();
    t.tray->refresh();
    EXPECT_EQ(preferences().appearance.mode, "translation");
    EXPECT_EQ(TrayFixture::checked(*t.top(E::captions)->submenu), std::vector<std::string>{text("captions.translation")});
}

TEST(TrayMenuController, ApplicationSubmenuOffersTheRunningApplications) {
    // This path is not in the running list below, which makes it the case of a stored application
    // that has exited.
    TrayFixture t([](AppPreferences& p) { p.configuration.applicationExecutable = "/usr/bin/gone"; });
    t.running = {{"/usr/bin/player", std::string("Player"), std::nullopt}, {"/usr/bin/radio", std::string("Radio"), std::nullopt}};
    t.make();
    // The name shown is the last component of the stored path: "/usr/bin/gone" gives "gone". A
    // stored application that is not running is listed first, ticked and set apart by a separator,
    // so the current choice stays visible.
    const auto notRunning = text("application.not_running_name", {"gone"});
    const auto& menu = *t.top(TrayMenuEntry::application)->submenu;
    EXPECT_EQ(t.top(TrayMenuEntry::application)->row->value(), notRunning);
    EXPECT_EQ(TrayFixture::titles(menu),
              (std::vector<std::string>{notRunning, "-", "Player", "Radio", "-", text("application.other")}));
    EXPECT_EQ(TrayFixture::checked(menu), std::vector<std::string>{notRunning});
    EXPECT_EQ(menu.items[0]->application, "/usr/bin/gone");

    // The last item only calls for the picker. A listed application needs no picker: its action
    // stores the executable's path directly.
    menu.items.back()->action();
    EXPECT_EQ(t.calls, std::vector<std::string>{"picker"});
    TrayFixture::find(menu, "Radio")->action();
    EXPECT_EQ(t.model->preferences().configuration.applicationExecutable, "/usr/bin/radio");
}

TEST(TrayMenuController, AFileSessionsSourceIsTheFileUntilAnotherSourceIsChosen) {
    using E = TrayMenuEntry;
    // Both an application and a test file are given, so the checks below show that the file takes
    // precedence over the stored source.
    TrayFixture t([](AppPreferences& p) { p.configuration.applicationExecutable = "/usr/bin/player"; },
                  {"--test-file", "/tmp/recordings/libri.wav"});
    auto& tray = t.make();
    EXPECT_EQ(tray.entries(), trayMenuLayout(t.model->preferences(), false, 0, true));
    EXPECT_EQ(tray.item(E::application), nullptr); // the stored application is not what is captioned
    EXPECT_EQ(t.top(E::source)->row->value(), "libri.wav");
    const auto& sources = *t.top(E::source)->submenu;
    EXPECT_EQ(TrayFixture::titles(sources), (std::vector<std::string>{"libri.wav", "-", text("source.system_audio"),
                                                                       text("source.microphone"), text("tray.application_label")}));
    EXPECT_EQ(TrayFixture::checked(sources), std::vector<std::string>{"libri.wav"});

    sources.items[0]->action(); // the file again: nothing changes
    t.tray->refresh();
    EXPECT_EQ(t.model->testFileName(), "libri.wav");

    TrayFixture::find(sources, text("source.microphone"))->action();
    t.tray->refresh();
    // Choosing another source removes the file from the model, not just from the menu, so the
    // stored source applies again.
    EXPECT_EQ(t.model->testFile(), std::nullopt);
    EXPECT_EQ(t.model->preferences().configuration.source, TavikServices::CaptureSourceKind::microphone);
    EXPECT_EQ(t.top(E::source)->row->value(), text("source.microphone"));
    // The submenu is looked up again because the change of source may have rebuilt the menu, and
    // "sources" would still refer to the earlier one.
    EXPECT_EQ(TrayFixture::checked(*t.top(E::source)->submenu), std::vector<std::string>{text("source.microphone")});
}

TEST(TrayMenuController, StatusFollowsTheSessionWhileTheMenuIsOpen) {
    TrayFixture t;
    t.make();
    t.open();
    // Kept to compare identity: while the menu is open the tray must go on using this very item,
    // and after the close it must have a new one.
    const auto engineRow = t.top(TrayMenuEntry::recognitionEngine);
    EXPECT_EQ(t.top(TrayMenuEntry::primary)->title, text("action.start"));
    EXPECT_EQ(t.top(TrayMenuEntry::status)->title, text("tray.not_listening"));

    t.top(TrayMenuEntry::primary)->action();
    t.f.main->runUntilIdle();
    ASSERT_NE(t.model->state(), DesktopState::idle);
    // The engine is changed on a copy and applied to the model directly, as another window would
    // do it, without passing through the tray's draft.
    auto engine = t.model->preferences();
    engine.selectEngine(TavikServices::RecognitionBackend::cloud, {});
    t.model->applyPreferences(engine); // made elsewhere while the menu is open
    t.tray->refresh();
    EXPECT_NE(t.top(TrayMenuEntry::primary)->title, text("action.start"));
    EXPECT_EQ(t.tray->item(TrayMenuEntry::recognitionEngine), engineRow); // nothing else is rebuilt
    // The model already holds the cloud engine, but the open menu still names the earlier one.
    // Only the status and the start item have followed the session.
    EXPECT_EQ(engineRow->row->value(), text("recognition.apple"));

    t.close();
    // The close triggers the rebuild that was held back while the menu was open, so the row now
    // catches up with the engine applied in the meantime.
    EXPECT_NE(t.tray->item(TrayMenuEntry::recognitionEngine), engineRow);
    EXPECT_EQ(t.top(TrayMenuEntry::recognitionEngine)->row->value(), text("recognition.soniox"));
    // Counts only the closings the tray asks for itself; the one made by t.close() above is not
    // among them.
    EXPECT_EQ(t.closed, 0);
}

TEST(TrayMenuController, RefreshesTellTheToolkitOnlyOfRealChanges) {
    TrayFixture t;
    t.make();
    int told = 0;
    // Attached after make(), so notifications from the first build are not counted.
    t.tray->didChange = [&] { ++told; };
    for (int i = 0; i < 3; ++i) t.tray->refresh(); // caption changes refresh as often
    EXPECT_EQ(told, 0);
    t.model->start(false);
    t.tray->refresh();
    EXPECT_EQ(told, 1); // the status line and start/stop item changed
    auto preferences = t.model->preferences();
    preferences.appearance.mode = "original";
    // The caption mode appears in a row of its own, so unlike the idle refreshes above this change
    // has to produce one more notification, taking the count from 1 to 2.
    t.model->applyAppearance(preferences.appearance);
    t.tray->refresh();
    EXPECT_EQ(told, 2); // rebuilt
    // The counter is declared after the fixture and so destroyed before it. Detaching the callback
    // keeps teardown from writing to a variable that no longer exists.
    t.tray->didChange = nullptr;
}

TEST(TrayMenuController, ShortcutOrLanguageChangesCloseTheOpenMenu) {
    TrayFixture t;
    t.make();
    t.open();
    t.shortcuts->setShortcut(TavikDesktop::testing::ctrlAltR, ShortcutAction::resetPosition);
    t.tray->refresh();
    // Closed by the tray during the refresh, without waiting for the main loop: tracking has ended
    // and the rebuilt row already shows the new combination.
    EXPECT_EQ(t.closed, 1);
    EXPECT_FALSE(t.tray->tracking());
    EXPECT_EQ(t.top(TrayMenuEntry::resetPosition)->row->shortcutText(), combinationText(TavikDesktop::testing::ctrlAltR));
    // Lets anything the closing left on the main loop finish, so that the second opening starts
    // with nothing pending.
    t.f.main->runUntilIdle();

    t.open();
    t.model->setAppLanguage(AppLanguage::simplifiedChinese);
    t.tray->refresh();
    // The count runs on from the shortcut change: one closing for that and one for the language.
    EXPECT_EQ(t.closed, 2);
    EXPECT_EQ(t.top(TrayMenuEntry::quit)->title, localizedText("action.quit", DesktopLocalization::simplifiedChinese()));
    t.f.main->runUntilIdle();

    // Without a registry no item shows a global shortcut and nothing closes for shortcut reasons.
    TrayFixture plain;
    plain.make(false);
    plain.open();
    plain.tray->refresh();
    EXPECT_EQ(plain.closed, 0);
    EXPECT_EQ(plain.top(TrayMenuEntry::primary)->keyEquivalent, "");
}

TEST(TrayMenuController, CandidateEditsApplyOnceAfterTheMenuCloses) {
    TrayFixture t([](AppPreferences& p) {
        p.configuration.candidates = {"en-US", "zh-CN"};
        p.configuration.locale = "en-US";
    });
    t.make();
    const auto stored = t.model->preferences();
    t.open();
    // Looks the box up by its display name on every call, so a check after an edit reads the item
    // the menu holds now, whether or not the edit replaced it.
    const auto box = [&](const std::string& locale) {
        const auto& automatic = *t.top(TrayMenuEntry::recognitionAutomatic)->submenu;
        return TrayFixture::find(automatic, languageDisplayName(locale, false, DesktopLocalization::english()));
    };
    ASSERT_TRUE(box("fr-FR")->checkBox);
    box("fr-FR")->action();
    box("de-DE")->action();
    box("zh-CN")->action();
    // Three boxes have been clicked, yet the model is unchanged. The ticks checked below therefore
    // come from the draft.
    EXPECT_EQ(t.model->preferences(), stored); // nothing stored while open
    EXPECT_TRUE(box("fr-FR")->checked);
    EXPECT_FALSE(box("zh-CN")->checked);
    EXPECT_EQ(t.closed, 0); // boxes keep the menu open

    // Taken before the close because earlier steps may have recorded changes already; only the
    // difference matters.
    const auto changes = t.f.changes.size();
    t.close();
    // New ticks are appended in the order they were made and an unticked language is removed:
    // {en-US, zh-CN} gains fr-FR and de-DE and loses zh-CN, while en-US keeps its place.
    EXPECT_EQ(t.model->preferences().configuration.candidates, (std::vector<std::string>{"en-US", "fr-FR", "de-DE"}));
    EXPECT_EQ(t.f.changes.size(), changes + 1); // one application of the whole draft
    EXPECT_FALSE(t.tray->draft());

    // Opening again starts from the stored preferences; closing without edits applies nothing.
    t.open();
    // Each opening takes a fresh copy of the stored preferences. Closing with the draft equal to
    // them must not record another change, which the count below confirms.
    EXPECT_EQ(t.tray->draft()->value, t.model->preferences());
    t.close();
    EXPECT_EQ(t.f.changes.size(), changes + 1);
}

TEST(TrayMenuController, ReopeningBeforeTheCloseWasAppliedKeepsTheEdits) {
    TrayFixture t([](AppPreferences& p) { p.configuration.candidates = {"en-US", "zh-CN"}; });
    openAndTickFrench(t);
    // Sends the close notification without running the main loop, so the edits of the first
    // opening are still pending when the menu opens again.
    t.tray->menuDidClose();
    t.open(); // within the same main-loop turn
    // The pending edits are stored by the opening itself, before the new draft is taken. Otherwise
    // the new draft would start without French, and its close could write the old list back.
    EXPECT_EQ(t.model->preferences().configuration.candidates, (std::vector<std::string>{"en-US", "zh-CN", "fr-FR"}));
    EXPECT_EQ(t.tray->draft()->value, t.model->preferences());
    t.close();
    // French is neither lost nor added a second time, although both the first close and the second
    // have now been handled.
    EXPECT_EQ(t.model->preferences().configuration.candidates, (std::vector<std::string>{"en-US", "zh-CN", "fr-FR"}));
}

// Some status-notifier hosts never report the menu closed: the next opening, or a minute without
// a close, ends the earlier opening and applies its edits.
TEST(TrayMenuController, AnOpeningNeverReportedClosedEndsAtTheNextOpeningOrAfterAMinute) {
    struct Case {
        const char* name;
        std::function<void(TrayFixture&)> after;
        // Whether the menu still counts as open afterwards. It does after a new opening, which
        // takes the place of the earlier one, and does not once the time limit has ended it.
        bool open;
    } cases[] = {
        {"next opening", [](TrayFixture& t) { t.open(); }, true},
        {"a minute later", [](TrayFixture& t) { t.f.advance(std::chrono::seconds(60)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrayFixture t([](AppPreferences& p) { p.configuration.candidates = {"en-US", "zh-CN"}; });
        openAndTickFrench(t);
        // One second short of the limit the opening must still count. The timed case then adds 60
        // seconds, 119 in all, while the other opens the menu again at 59.
        t.f.advance(std::chrono::seconds(59));
        EXPECT_TRUE(t.tray->tracking());
        c.after(t);
        t.f.main->runUntilIdle();
        EXPECT_EQ(t.tray->tracking(), c.open);
        // Both ways of ending apply the draft: French is appended to the two stored candidates,
        // just as after a reported close.
        EXPECT_EQ(t.model->preferences().configuration.candidates, (std::vector<std::string>{"en-US", "zh-CN", "fr-FR"}));
    }
}

TEST(TrayMenuController, DraftOfAnotherEngineIsDropped) {
    TrayFixture t([](AppPreferences& p) { p.configuration.candidates = {"en-US", "zh-CN"}; });
    openAndTickFrench(t);
    auto other = t.model->preferences();
    other.selectEngine(TavikServices::RecognitionBackend::cloud, {});
    ASSERT_TRUE(t.model->applyPreferences(other)); // the settings window changes the engine meanwhile
    // Read after the engine change, since selecting an engine may adjust the candidates itself.
    // The check below needs the list as the new engine left it.
    const auto candidates = t.model->preferences().configuration.candidates;
    t.close();
    EXPECT_EQ(t.model->preferences().configuration.backend, TavikServices::RecognitionBackend::cloud);
    // The draft was made for the system recogniser, whose list has French as "fr-FR", while the
    // cloud engine's list has it as "fr". Merging it would put the old engine's choice into the
    // new engine's settings.
    EXPECT_EQ(t.model->preferences().configuration.candidates, candidates);
}

TEST(TrayMenuController, ChoosingTheFixedModeClosesTheMenuAndApplies) {
    TrayFixture t([](AppPreferences& p) {
        p.configuration.candidates = {"en-US", "zh-CN"};
        p.configuration.locale = "zh-CN";
        p.remembered = RememberedSettings::from(p.configuration);
        // Set apart from the current "zh-CN" on purpose: when the locale becomes "fr-FR" later,
        // the value can only have come from the remembered settings.
        p.remembered->fixedLocale = "fr-FR";
    });
    t.make();
    EXPECT_TRUE(t.top(TrayMenuEntry::recognitionAutomatic)->checked);
    EXPECT_EQ(t.tray->initialLanguageItem()->row->value(), languageDisplayName("zh-CN", false, DesktopLocalization::english()));
    t.open();
    t.top(TrayMenuEntry::recognitionFixed)->action();
    // Unlike the candidate boxes, which keep the menu open, a choice of mode makes the tray close
    // it. The change is then applied on the main loop, which is why the loop runs before the
    // preferences are read.
    EXPECT_EQ(t.closed, 1);
    t.f.main->runUntilIdle();
    const auto& configuration = t.model->preferences().configuration;
    // The fixed mode is stored as an empty candidate list with allLanguages off, leaving the
    // locale as the single language. Leaving either behind would keep the automatic mode.
    EXPECT_TRUE(configuration.candidates.empty());
    EXPECT_FALSE(configuration.allLanguages);
    EXPECT_EQ(configuration.locale, "fr-FR");
    EXPECT_TRUE(t.top(TrayMenuEntry::recognitionFixed)->checked);
    EXPECT_EQ(TrayFixture::checked(*t.top(TrayMenuEntry::recognitionFixed)->submenu),
              std::vector<std::string>{languageDisplayName("fr-FR", false, DesktopLocalization::english())});
}

TEST(TrayMenuController, CloudEngineAllLanguagesInTheDraft) {
    TrayFixture t([](AppPreferences& p) {
        p.configuration.backend = TavikServices::RecognitionBackend::cloud;
        p.configuration.allLanguages = true;
    });
    t.make();
    t.open();
    // The reference and the item found through it are used again after a click, so ticking a box
    // has to update the open submenu in place.
    const auto& automatic = *t.top(TrayMenuEntry::recognitionAutomatic)->submenu;
    EXPECT_TRUE(TrayFixture::find(automatic, text("recognition.all_languages"))->checked);
    // With every language allowed there is no initial language to offer, so the item is hidden.
    EXPECT_TRUE(t.tray->initialLanguageItem()->hidden);
    // Counted so that the loop cannot pass by finding no boxes at all.
    std::size_t boxes = 0;
    for (const auto& item : automatic.items)
        if (item->checkBox) {
            ++boxes;
            EXPECT_FALSE(item->checked);
            // The boxes are unticked but stay usable, because ticking one is the way out of the
            // all-languages mode.
            EXPECT_TRUE(item->enabled);
        }
    EXPECT_GT(boxes, 1u);
    const auto french = TrayFixture::find(automatic, languageDisplayName("fr", false, DesktopLocalization::english()));
    // A single tick replaces the all-languages mode with a list of just that language, so the
    // stored candidates end up as "fr" alone.
    french->action();
    EXPECT_TRUE(french->checked);
    EXPECT_FALSE(TrayFixture::find(automatic, text("recognition.all_languages"))->checked);
    t.close();
    EXPECT_FALSE(t.model->preferences().configuration.allLanguages);
    EXPECT_EQ(t.model->preferences().configuration.candidates, std::vector<std::string>{"fr"});
}

TEST(TrayMenuController, MicrophonesAreReadOneAtATimeAndRefillTheOpenSubmenu) {
    TrayFixture t([](AppPreferences& p) {
        p.configuration.source = TavikServices::CaptureSourceKind::microphone;
        p.microphoneUID = "bt-headset";
    });
    t.make();
    EXPECT_EQ(t.deviceReads, 1); // at construction
    EXPECT_EQ(t.top(TrayMenuEntry::microphone)->row->value(), "Headset");

    // The new list lacks "bt-headset", the stored microphone, so the next read must report the
    // choice as unavailable.
    t.devices = {{3, "Studio", "usb-studio"}};
    t.open();
    t.close();
    t.tray->menuNeedsUpdate(); // opened twice before the read came back
    t.tray->menuNeedsUpdate();
    t.tray->menuWillOpen();
    EXPECT_TRUE(t.tray->readingMicrophones());
    // Taken before the read finishes. The checks below use this same item, which shows that the
    // open menu was refilled and not replaced.
    const auto microphoneRow = t.top(TrayMenuEntry::microphone);
    t.f.main->runUntilIdle();
    // Construction made one read, so the opening and the three direct calls after it made only two
    // more: requests that arrive during a read do not each start their own.
    EXPECT_EQ(t.deviceReads, 3);
    // The open submenu is refilled in place; the chosen device is gone but stays chosen.
    EXPECT_EQ(TrayFixture::titles(*microphoneRow->submenu),
              (std::vector<std::string>{text("source.system_default"), "Studio", text("source.selected_unavailable")}));
    // The missing device cannot be picked again, but it keeps its tick, so the menu shows the
    // stored choice instead of falling back to the default.
    EXPECT_FALSE(microphoneRow->submenu->items.back()->enabled);
    EXPECT_TRUE(microphoneRow->submenu->items.back()->checked);
    EXPECT_EQ(microphoneRow->row->value(), text("source.selected_unavailable_short"));
    t.close();

    t.devicesFail = true;
    t.open();
    t.f.main->runUntilIdle();
    // A failed read empties the list and does not keep "Studio" from the read before. The stored
    // choice still has its item, as it does when the device is merely absent.
    EXPECT_TRUE(t.tray->microphones().empty());
    EXPECT_EQ(TrayFixture::titles(*t.top(TrayMenuEntry::microphone)->submenu),
              (std::vector<std::string>{text("source.system_default"), text("source.selected_unavailable")}));
    t.close();
}

TEST(TrayMenuController, ARefusedEngineChangeOpensTheSettingsOnIt) {
    // A language the cloud service does not recognise: the model refuses the switch.
    TrayFixture t([](AppPreferences& p) {
        p.configuration.locale = "tlh-XX";
        // With no candidates the fixed locale alone decides whether the cloud service can take
        // over.
        p.configuration.candidates.clear();
    });
    t.make();
    t.sub(TrayMenuEntry::recognitionEngine, text("recognition.soniox"))->action();
    EXPECT_EQ(t.model->preferences().configuration.backend, TavikServices::RecognitionBackend::system);
    ASSERT_TRUE(t.model->settingsDraft());
    // The refused engine is kept in the settings draft while the stored one stays as it was, so
    // the window opens on the choice that needs attention.
    EXPECT_EQ(t.model->settingsDraft()->configuration.backend, TavikServices::RecognitionBackend::cloud);
    EXPECT_EQ(t.calls, std::vector<std::string>{"settings"});
    t.tray->refresh();
    // The refusal also leaves a mark in the menu: the status turns red and the primary item offers
    // a retry.
    EXPECT_EQ(t.top(TrayMenuEntry::status)->row->statusColor(), TrayColor::red);
    EXPECT_EQ(t.top(TrayMenuEntry::primary)->title, text("startup.retry"));
}

// The rows follow every state a session goes through, although the menu was last built while it
// started: the translation toggle is offered whenever it can act, as its shortcut can.
TEST(TrayMenuController, RowsFollowEveryStateOfASession) {
    using E = TrayMenuEntry;
    // Selects the route a case takes to its state. Failed, stopped and declinedInstall all end
    // paused, so the state alone would not tell them apart.
    enum class End { idle, starting, running, failed, stopped, declinedInstall };
    struct Case {
        const char* name;
        End end;
        DesktopState state;
        bool toggleEnabled;
    };
    const Case cases[] = {
        {"idle", End::idle, DesktopState::idle, true},
        {"starting", End::starting, DesktopState::preparing, false},
        {"running", End::running, DesktopState::running, true},
        {"failed start", End::failed, DesktopState::paused, true},
        {"stopped", End::stopped, DesktopState::paused, true},
        {"declined installation", End::declinedInstall, DesktopState::paused, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrayFixture t([](AppPreferences& p) { p.configuration.source = TavikServices::CaptureSourceKind::microphone; });
        // The error has to be in place before the session starts, or the start would succeed and
        // the case would not reach its state.
        if (c.end == End::failed)
            t.f.prepareError = TavikServices::ServiceError("audio_device", "no device");
        if (c.end == End::declinedInstall)
            t.f.resourceError = std::make_exception_ptr(StartupResourceFailure(
                std::make_exception_ptr(TavikServices::ServiceError("translation_download_required", "not approved")), true));
        t.make();
        if (c.end != End::idle) {
            t.model->start(false);
            t.tray->refresh();
            // Opening and closing during the start leaves a menu built with the toggle disabled.
            // The later refresh has to correct that, and a tray that kept the old rows would fail
            // here.
            t.open(); // looked at while it starts
            t.close();
            EXPECT_FALSE(t.top(E::translation)->submenu->items[0]->enabled);
        }
        // A stopped session has to run first, so both cases wait for the running state and only
        // then does one of them stop.
        if (c.end == End::running || c.end == End::stopped) {
            ASSERT_TRUE(t.f.reach(DesktopState::running));
        }
        if (c.end == End::stopped) t.model->stop(false);
        if (c.end != End::idle && c.end != End::starting && c.end != End::running) {
            ASSERT_TRUE(t.f.reach(DesktopState::paused));
        }
        t.tray->refresh();
        ASSERT_EQ(t.model->state(), c.state);
        // A pause after a failure or a declined installation carries a notice, a pause after an
        // ordinary stop does not.
        EXPECT_EQ(static_cast<bool>(t.model->notice()), c.end == End::failed || c.end == End::declinedInstall);

        const auto toggle = t.top(E::translation)->submenu->items[0];
        EXPECT_EQ(toggle->title, text("translation.disable"));
        EXPECT_EQ(toggle->enabled, c.toggleEnabled);
        EXPECT_EQ(t.top(E::captions)->row->value(), text("tray.both"));
        // Only the starting case leaves here, since its toggle cannot act. In the others the
        // toggle is pressed and both its title and the row have to change.
        if (!c.toggleEnabled) continue;
        toggle->action();
        t.f.main->runUntilIdle();
        t.tray->refresh();
        EXPECT_EQ(t.top(E::translation)->row->value(), text("tray.translation_off"));
        EXPECT_EQ(t.top(E::translation)->submenu->items[0]->title, text("translation.enable"));
    }
}

// A session without translation shows one state for translation, whichever way it came to be:
// "Continue without translation" after a failed start, or "Turn Translation Off".
TEST(TrayMenuController, ASessionWithoutTranslationShowsItOffInBothRows) {
    using E = TrayMenuEntry;
    // Refreshes first, then returns the values of the engine row and the translation row as a
    // pair, so two fixtures can be compared in one step.
    auto rowsOf = [](TrayFixture& t) {
        t.tray->refresh();
        return std::make_pair(t.top(E::translationEngine)->row->value(), t.top(E::translation)->row->value());
    };
    TrayFixture turnedOff([](AppPreferences& p) { p.configuration.source = TavikServices::CaptureSourceKind::microphone; });
    turnedOff.make();
    turnedOff.model->start(false);
    ASSERT_TRUE(turnedOff.f.reach(DesktopState::running));
    turnedOff.model->toggleTranslation(false);
    turnedOff.f.main->runUntilIdle();
    const auto off = rowsOf(turnedOff);
    // Ties the reference to a known text. Without this, two rows that were wrong in the same way
    // would still compare equal.
    EXPECT_EQ(off.second, text("tray.translation_off"));

    TrayFixture originalOnly([](AppPreferences& p) { p.configuration.source = TavikServices::CaptureSourceKind::microphone; });
    originalOnly.make();
    // Passing true starts the session without translation, whereas the fixture above starts with
    // it and turns it off while running. The assertion on originalOnlySession() confirms that the
    // other route was taken.
    originalOnly.model->start(true);
    ASSERT_TRUE(originalOnly.f.reach(DesktopState::running));
    ASSERT_TRUE(originalOnly.model->originalOnlySession());
    EXPECT_EQ(rowsOf(originalOnly), off);
    EXPECT_EQ(TrayFixture::checked(*originalOnly.top(E::translationEngine)->submenu),
              TrayFixture::checked(*turnedOff.top(E::translationEngine)->submenu));
}

// While the menu is open only its status changes, but the translation toggle goes with the session.
TEST(TrayMenuController, TheOpenMenusTranslationToggleFollowsTheSession) {
    TrayFixture t([](AppPreferences& p) { p.configuration.source = TavikServices::CaptureSourceKind::microphone; });
    t.make();
    t.model->start(false);
    t.tray->refresh();
    t.open();
    // Held across the change of state, so the later checks tell an item updated in place from one
    // that was replaced.
    const auto toggle = t.top(TrayMenuEntry::translation)->submenu->items[0];
    EXPECT_FALSE(toggle->enabled);
    ASSERT_TRUE(t.f.reach(DesktopState::running));
    t.tray->refresh();
    EXPECT_EQ(t.top(TrayMenuEntry::translation)->submenu->items[0], toggle); // updated in place
    EXPECT_TRUE(toggle->enabled);
    t.close();
}

// With translation off, the targets listed are those of the service a pick turns on, marked as it
// marks them: picking one never names a language that service cannot reach.
TEST(TrayMenuController, TranslationOffListsTheTargetsOfTheServiceAPickTurnsOn) {
    using E = TrayMenuEntry;
    // Builds a separate fixture for each service with identical languages and pairs, and returns
    // titles only, which outlive the fixture.
    auto targets = [](TavikServices::TranslationServiceName service) {
        TrayFixture t([&](AppPreferences& p) {
            p.configuration.candidates.clear();
            p.configuration.locale = "en-US";
            p.configuration.translation = service;
        });
        // Japanese is left out on purpose: a list that ignored what the service can reach would
        // include it, and the count below would not be 0.
        t.f.translator->setLanguages({"en", "zh", "es", "fr"});
        t.f.translator->setStatus("en-US", "es-ES", tavik::platform::TranslationPairStatus::supported);
        t.f.translator->setPackage("en-US", "es-ES", "apertium-en-es");
        t.f.translator->setStatus("en-US", "fr-FR", tavik::platform::TranslationPairStatus::installed);
        t.make();
        // The loop runs before the refresh so that results delivered through it can reach the menu
        // before the titles are read.
        t.f.main->runUntilIdle();
        t.tray->refresh();
        auto titles = TrayFixture::titles(*t.top(E::translation)->submenu);
        titles.erase(titles.begin(), titles.begin() + 2); // the toggle and its separator
        return titles;
    };
    const auto on = targets(TavikServices::TranslationService::system);
    const auto off = targets(TavikServices::TranslationService::none);
    // Once the two lists are known to be equal, the checks below need to look at only one of them.
    EXPECT_EQ(off, on);
    EXPECT_EQ(std::count(on.begin(), on.end(), languageDisplayName("ja", true, DesktopLocalization::english())), 0);
    // Spanish is supported but not installed, so its expected title carries the package to
    // install. French was set as installed and shows the other status.
    const LanguageMarks spanish{{"es-ES", LanguageMark{LanguageMark::Kind::package, "apertium-en-es"}}};
    EXPECT_NE(std::find(on.begin(), on.end(), markedLanguageTitle("es-ES", true, spanish, DesktopLocalization::english())),
              on.end())
        << "the pair to be installed is marked";
}

// A document that a test session stored with its source "file" (stored without the file), and the
// file given again: choosing another engine is accepted, and the file goes on being captioned. A
// change that makes the source a file without one is still refused.
TEST(TrayMenuController, AnEngineChangeIsNeverRefusedForTheSourceItLeftAsItWas) {
    using E = TrayMenuEntry;
    TrayFixture t(
        [](AppPreferences& p) {
            p.configuration.source = TavikServices::CaptureSourceKind::file;
            p.configuration.backend = TavikServices::RecognitionBackend::cloud;
        },
        {"--test-file", "/tmp/speech.wav"});
    t.make();
    // Makes sure that the stored source really is still "file" after loading; otherwise the engine
    // change below would not exercise this case.
    ASSERT_EQ(t.model->preferences().configuration.source, TavikServices::CaptureSourceKind::file);

    t.sub(E::recognitionEngine, text("recognition.apple"))->action();
    t.tray->refresh();
    // The message after the check is evaluated only when the check fails, that is when a notice
    // exists, so an empty notice is never dereferenced.
    EXPECT_FALSE(t.model->notice()) << t.model->notice()->message(DesktopLocalization::english());
    EXPECT_EQ(t.model->preferences().configuration.backend, TavikServices::RecognitionBackend::system);
    EXPECT_EQ(t.top(E::recognitionEngine)->row->value(), text("recognition.apple"));
    EXPECT_EQ(t.calls, std::vector<std::string>{}) << "the settings are not opened on a refusal";
    t.model->start(false);
    ASSERT_TRUE(t.f.reach(DesktopState::running));
    // Looks at the configuration the session was last prepared with: the source is still the file,
    // and only the engine has changed.
    EXPECT_EQ(t.f.prepared.back().source, TavikServices::CaptureSourceKind::file);
    EXPECT_EQ(t.f.prepared.back().backend, TavikServices::RecognitionBackend::system);

    auto touched = t.model->preferences();
    // The source has to move away first. Set to "file" while it already was "file", it would count
    // as unchanged and be accepted, as the engine change above was.
    touched.configuration.source = TavikServices::CaptureSourceKind::system;
    ASSERT_TRUE(t.model->applyPreferences(touched));
    touched.configuration.source = TavikServices::CaptureSourceKind::file;
    EXPECT_FALSE(t.model->applyPreferences(touched));
    ASSERT_TRUE(t.model->notice());
    EXPECT_EQ(t.model->notice()->reason, "configuration.source");
}

// One failure, one sentence: a system-audio capture that cannot reach the sound server reads the same
// in the status menu, whose issue is the capture access's, as in the model's notice that the settings,
// the feedback and the notification show.
TEST(TrayMenuController, ASystemAudioFailureReadsTheSameEverywhere) {
    TrayFixture t;
    t.f.captureError = TavikServices::ServiceError(
        "system_audio_capture", "System audio capture failed at connect (status no server)");
    t.make();
    t.model->start(false);
    ASSERT_TRUE(t.f.reach(DesktopState::paused));
    t.tray->refresh();
    ASSERT_TRUE(t.model->notice());
    // Both sources of the message must exist. If the access had no issue of its own, the
    // comparison below would not show that two separate wordings agree.
    ASSERT_TRUE(t.model->access()->issue(t.model->preferences().configuration)) << "the status menu shows the access's";
    // Two languages are compared, since messages built from different keys could coincide in one
    // of them.
    for (const auto& localization : {DesktopLocalization::english(), DesktopLocalization::simplifiedChinese()}) {
        SCOPED_TRACE(localization.identifier);
        // Compares the issue shown by the tray and the status tooltip with the same notice, so a
        // wording changed in one place only is caught.
        EXPECT_EQ(t.tray->shownIssue()->message(localization), t.model->notice()->message(localization));
        EXPECT_EQ(t.tray->status(localization).toolTip, t.model->notice()->message(localization));
    }
}

TEST(TrayMenuController, TheEngineSubmenuShowsAndMarksTheCurrentEngine) {
    using E = TrayMenuEntry;
    using TavikServices::RecognitionBackend;
    const std::string system = text("recognition.apple");
    const std::string cloud = text("recognition.soniox"); // the fixture's service is set up
    const std::string onDevice = text("recognition.nemotron");
    struct Case {
        const char* name;
        TavikServices::RecognitionBackendName backend;
        std::vector<std::string> titles;
        std::vector<std::string> checked;
    };
    const Case cases[] = {
        {"system recogniser", RecognitionBackend::system, {system, cloud}, {system}},
        {"cloud service", RecognitionBackend::cloud, {system, cloud}, {cloud}},
        // Chosen on the models page: offered while it is the engine, so that the menu shows the choice.
        {"on-device model", RecognitionBackend::onDevice, {system, cloud, onDevice}, {onDevice}},
    };
    for (const auto& c : cases) {
        TrayFixture t([&](AppPreferences& p) { p.configuration.backend = c.backend; });
        t.make();
        // Confirms that the model kept the case's engine on loading. If it had been replaced, the
        // titles and ticks below would describe another engine.
        ASSERT_EQ(t.model->preferences().configuration.backend, c.backend) << c.name;
        const auto& submenu = *t.top(E::recognitionEngine)->submenu;
        EXPECT_EQ(TrayFixture::titles(submenu), c.titles) << c.name;
        EXPECT_EQ(TrayFixture::checked(submenu), c.checked) << c.name;
        // Each case ticks exactly one engine, so the first expected tick is also the value its row
        // has to show.
        EXPECT_EQ(t.top(E::recognitionEngine)->row->value(), c.checked.front()) << c.name;
    }
}
