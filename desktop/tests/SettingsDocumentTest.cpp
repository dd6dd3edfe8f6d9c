// The settings window, the status menu and other programs over one stored document: the window
// shows and edits the model's document, a save writes what was changed over what is stored, a
// document another program saved is taken as a load takes it, the rows show what a start uses, and
// what the store cannot take or keep is told until it is mended.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "AnotherProgram.hpp"
#include "SettingsViewTestSupport.hpp"
#include "TrayTestSupport.hpp"
#include "settings/SettingsAudioSource.hpp"
#include "test_support/TemporaryFolder.hpp"
#include "tray/TraySourceMenu.hpp"
#include "tray/TrayTranslationMenu.hpp"

namespace TavikDesktop {
namespace {

namespace fs = std::filesystem;
using Document = nlohmann::ordered_json;
using support::englishText;
using support::ModelFixture;
using support::saveInAnotherProcess;
using support::TrayFixture;
using support::ViewFixture;
using E = TrayMenuEntry;

// Reads raw stored bytes back the way a load would, so the checks below look at what the store
// holds and not at the model's copy in memory.
AppPreferences read(const std::string& bytes) {
    return readPreferences(TavikServices::JSON::parse(bytes), AppPreferences::defaults(""));
}

// Counts console lines that contain the part; a line with the part in it twice still counts once.
// The console is not cleared during a test, so the counts add up: a second document followed is
// expected as 2, a third as 3.
std::size_t linesWith(ModelFixture& f, const std::string& part) {
    const auto lines = f.console->all();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

// A fragment of the console line for a document taken from another program. Tests count it to tell
// how often that happened, and to show that the desktop's own saves are not mistaken for someone
// else's.
const std::string followed = "were changed by another program; following them";

// The model's settings in a folder of the real file store.
struct SharedFolder {
    // Declared before the store, whose initializer needs its path. Members are destroyed in
    // reverse order, so the folder also goes after this struct's hold on the store.
    tavik::test_support::TemporaryFolder folder{"tavik-shared-settings"};
    std::shared_ptr<tavik::platform::FileSettingsStore> store =
        std::make_shared<tavik::platform::FileSettingsStore>(folder.path().string());
    // Makes the model use the file store. The lambda captures this object by address, so the
    // object must stay in place until the fixture has run it; the tests declare it before the
    // fixture, which also makes it outlive the fixture.
    std::function<void(ModelFixture&)> setup() {
        return [this](ModelFixture& f) { f.settings = store; };
    }
    // Goes to the file itself and not through the store, so nothing the store might remember can
    // stand in for what is on disk.
    std::string bytes() const { return tavik::test_support::readFile(folder.path() / "preferences.v1"); }
    AppPreferences stored() const { return read(bytes()); }
};

// Each case changes one member from another process and looks for it in the model, the window and
// the file, first after it is followed and again after the window's own edits. A window that saved
// its whole old copy would pass the first round and fail the second.
TEST(SettingsDocument, TheOpenWindowKeepsWhatAnotherProgramSaved) {
    struct Case {
        const char* name;
        std::function<void(Document&)> theirs;
        std::function<void(const AppPreferences&)> check;
    } cases[] = {
        {"a new model folder", [](Document& d) { d["cachePath"] = "/elsewhere/models"; },
         [](const AppPreferences& p) { EXPECT_EQ(p.cachePath, "/elsewhere/models"); }},
        {"a microphone", [](Document& d) { d["microphoneUID"] = "usb-9"; },
         [](const AppPreferences& p) { EXPECT_EQ(p.microphoneUID, "usb-9"); }},
        {"a recognition profile",
         [](Document& d) {
             // The entry is written whole, with the choices remembered for each language mode,
             // though the check looks just at the presence of the profile and its locale.
             d["recognitionProfiles"]["soniox"] = Document::parse(
                 R"({"locale":"ja-JP","candidates":[],"allLanguages":false,"diarization":true,"remembered":{"automaticCandidates":["en-US","ja-JP"],"automaticLocale":"ja-JP","fixedLocale":"ja-JP","translationService":"apple"}})");
         },
         [](const AppPreferences& p) {
             ASSERT_TRUE(p.recognitionProfiles.contains("soniox"));
             EXPECT_EQ(p.recognitionProfiles.at("soniox").locale, "ja-JP");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedFolder shared;
        ViewFixture v({}, shared.setup());
        v.view->appear();
        v.settle();
        // The other program starts from what the desktop has stored, so its document differs in
        // the case's one member and a later difference can be put down to that member.
        Document theirs = Document::parse(shared.bytes());
        c.theirs(theirs);
        saveInAnotherProcess(shared.folder.path(), theirs.dump());
        // The save comes from another process, so its news arrives at a moment the test does not
        // control. Waiting for the console line avoids checking before the document has been
        // taken.
        ASSERT_TRUE(v.f.runUntil([&] { return linesWith(v.f, followed) == 1; }));
        v.settle();
        c.check(v.model->preferences());
        // The window keeps settings of its own to edit, so a model that is up to date does not
        // prove that the window is.
        c.check(v.view->settings());
        c.check(shared.stored());

        // The window's own edit is saved over theirs.
        v.view->edit([](AppPreferences& p) { p.appearance.opacity = 0.4; });
        // Made straight after the opacity edit, with no settling between, so both edits have to
        // reach the file: the second must build on the first and not on an older copy.
        v.view->edit([](AppPreferences& p) { p.appearance.historyLimit = 40; });
        v.settle();
        c.check(v.model->preferences());
        const AppPreferences stored = shared.stored();
        c.check(stored);
        // An exact comparison: 0.4 has to come back from the stored text as the same
        // floating-point value.
        EXPECT_EQ(stored.appearance.opacity, 0.4);
        EXPECT_EQ(stored.appearance.historyLimit, 40);
    }
}

// Here the other writer is the status menu in the same process. Its choice goes to the model, and
// the open window must take it over before its next edit, or that edit would put the earlier
// microphone back.
TEST(SettingsDocument, AMicrophonePickedInTheStatusMenuStaysThroughTheOpenWindowsEdits) {
    SharedFolder shared;
    ViewFixture v({}, shared.setup());
    v.view->appear();
    v.settle();
    selectSource(*v.model, SourceChoice::microphone, {});
    selectMicrophone(*v.model, "usb-2");
    // Checked without settling first: the window has to show the menu's choice as soon as the call
    // returns, since an edit could follow at once.
    EXPECT_EQ(v.view->settings().microphoneUID, "usb-2");

    v.view->edit([](AppPreferences& p) { p.appearance.mode = "original"; });
    v.view->edit([](AppPreferences& p) { p.appearance.lingerSeconds = 8; });
    EXPECT_EQ(v.model->preferences().microphoneUID, "usb-2");
    EXPECT_EQ(v.view->settings().microphoneUID, "usb-2");
    // The two menu choices and the two window edits touch four different members, and the file
    // must hold them together.
    const AppPreferences stored = shared.stored();
    EXPECT_EQ(stored.microphoneUID, "usb-2");
    EXPECT_EQ(stored.configuration.source, TavikServices::CaptureSourceKind::microphone);
    EXPECT_EQ(stored.appearance.mode, "original");
    EXPECT_EQ(stored.appearance.lingerSeconds, 8);
}

// The desktop's first read of the document, with another program's save right after it.
class SavedRightAfterTheFirstRead final : public tavik::platform::SettingsStore {
public:
    explicit SavedRightAfterTheFirstRead(std::string later) : later_(std::move(later)) {}
    tavik::platform::MemorySettingsStore inner;

    // The order makes the race repeatable. The old bytes are read first, the later document is
    // stored next, and the caller is then handed the old bytes, so what it has just loaded is
    // already out of date.
    std::optional<std::string> data(std::string_view key) override {
        auto bytes = inner.data(key);
        if (key == preferencesKey && !saved_) {
            // Set before the write, so that a read caused by the write finds it set and does not
            // store the document again.
            saved_ = true;
            inner.set(key, later_);
        }
        return bytes;
    }
    void set(std::string_view key, std::string_view bytes) override { inner.set(key, bytes); }
    void remove(std::string_view key) override { inner.remove(key); }
    void rename(std::string_view from, std::string_view to) override { inner.rename(from, to); }
    std::string location(std::string_view key) const override { return inner.location(key); }
    // Goes straight to the inner store, so a read made within an update does not count as the
    // first read and does not set off the other save.
    std::optional<std::string> update(std::string_view key, const Change& change) override { return inner.update(key, change); }
    // Watches the inner store, which is also where the later document is written. A watcher in
    // place before the first read is therefore told of that write, while one that begins after the
    // read would miss it.
    tavik::platform::Observation watch(std::string_view key, std::function<void()> changed) override {
        return inner.watch(key, std::move(changed));
    }

private:
    std::string later_;
    bool saved_ = false;
};

// The model has to end with the later document although its first read returned the earlier state,
// which holds only if it watches before it reads or looks again afterwards.
TEST(SettingsDocument, ASaveRightAfterTheFirstReadIsFollowed) {
    AppPreferences theirs = AppPreferences::defaults("/tmp/tavik-models");
    // Differs from the default mode, which is \"bilingual\", so the final check cannot pass on
    // defaults alone.
    theirs.appearance.mode = "original";
    auto store = std::make_shared<SavedRightAfterTheFirstRead>(writePreferences(theirs));
    ModelFixture f;
    f.settings = store;
    f.speech = nullptr; // no first-run fitting: the load is the first read
    auto model = f.make();
    f.main->runUntilIdle();
    EXPECT_EQ(model->preferences().appearance.mode, "original");
}

// A stored source can be readable and still be of no use to a start. Each case checks that the
// menu and the settings rows ask for a choice, that the stored spelling survives an unrelated
// edit, and that picking a source in the menu ends it.
TEST(SettingsDocument, AStoredSourceNoStartCanUseAsksForOneAndIsNamedOnce) {
    struct Case {
        const char* name;
        const char* source;
        // The reason a start gives. Two sources at once have a reason of their own, while the
        // other two cases share the one for the source member.
        const char* refusal;
    } cases[] = {
        {"the microphone's name but not its spelling", "microphone", "configuration.source"},
        {"a file without --test-file", "file", "configuration.source"},
        {"both at once", "both", "configuration.single_source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrayFixture t([&](AppPreferences& p) { p.configuration.source = TavikServices::CaptureSourceName(c.source); });
        t.make();
        EXPECT_EQ(t.top(E::source)->row->value(), englishText("source.choose_single"));
        // No choice may carry a check mark, as that would show a source that a start would not
        // use.
        EXPECT_EQ(TrayFixture::checked(*t.top(E::source)->submenu), std::vector<std::string>{});
        // The microphone row stays away even in the case spelled \"microphone\", since that
        // spelling does not select the microphone.
        EXPECT_EQ(t.tray->item(E::microphone), nullptr);
        // The settings window builds its rows apart from the menu, so the same prompt is checked
        // there too, as the first of its choices.
        const AudioSourceRows rows = audioSourceRows(t.model->preferences(), std::nullopt, {}, {}, std::nullopt, false,
                                                     DesktopLocalization::english());
        ASSERT_FALSE(rows.sources.empty());
        EXPECT_EQ(rows.sources.front().title, englishText("source.choose_single"));
        EXPECT_EQ(rows.sources.front().value, sourceChoiceValue(rows.source)) << "the prompt is the choice shown";

        // The stored value stays as it is and is named once; a start says what to do; an edit of
        // something else is not refused for it.
        const std::string named = std::string("\"configuration.source\" \"") + c.source + "\"";
        EXPECT_EQ(t.model->preferences().configuration.source.spelling(), c.source);
        EXPECT_EQ(linesWith(t.f, named), 1u);
        t.model->start(false);
        ASSERT_TRUE(t.model->notice());
        EXPECT_EQ(t.model->notice()->reason, c.refusal);
        // Changes the translation service and leaves the unusable source in the document. If
        // applying checked the source as a start does, no other setting could be changed until a
        // source was chosen.
        AppPreferences edited = t.model->preferences();
        edited.configuration.translation = TavikServices::TranslationService::none;
        EXPECT_TRUE(t.model->applyPreferences(edited)) << t.model->notice()->reason;
        EXPECT_EQ(read(*t.f.store->data(preferencesKey)).configuration.source.spelling(), c.source);
        // Still one after the refused start and the save: neither names the value a second time.
        EXPECT_EQ(linesWith(t.f, named), 1u);

        // Runs the menu item's own action, and the refresh after it rebuilds what the tray shows
        // before the title and the check mark are read.
        TrayFixture::find(*t.top(E::source)->submenu, englishText("source.system_audio"))->action();
        t.tray->refresh();
        EXPECT_EQ(t.top(E::source)->row->value(), englishText("source.system_audio"));
        EXPECT_EQ(TrayFixture::checked(*t.top(E::source)->submenu), std::vector<std::string>{englishText("source.system_audio")});
    }
}

// One document mixes good members, a source that can be read but not used, and a member of the
// wrong type. The good ones must get through whatever the others hold, and the user must see no
// notice about it.
TEST(SettingsDocument, FollowingTakesEachMemberThatCanBeReadAndRefusesNothing) {
    TrayFixture t;
    t.make();
    Document theirs = Document::parse(*t.f.store->data(preferencesKey));
    theirs["configuration"]["target"] = "eo";
    theirs["configuration"]["source"] = "microphone";
    theirs["appearance"]["mode"] = "original";
    theirs["cachePath"] = "/elsewhere/models";
    // A number where a string is expected, so this member is named on the console while its
    // neighbours are still taken.
    theirs["microphoneUID"] = 5; // cannot be read
    t.f.store->set(preferencesKey, theirs.dump());
    t.f.main->runUntilIdle();
    t.tray->refresh();
    const AppPreferences& p = t.model->preferences();
    EXPECT_EQ(p.configuration.target, "eo");
    EXPECT_EQ(p.configuration.source.spelling(), "microphone");
    EXPECT_EQ(p.appearance.mode, "original");
    EXPECT_EQ(p.cachePath, "/elsewhere/models");
    EXPECT_FALSE(t.model->notice()) << t.model->notice()->message(DesktopLocalization::english());
    // Three separate lines are expected: one for the document followed, one for the member that
    // could not be read and one for the source that cannot be used.
    EXPECT_EQ(linesWith(t.f, followed), 1u);
    EXPECT_EQ(linesWith(t.f, "\"microphoneUID\""), 1u);
    EXPECT_EQ(linesWith(t.f, "\"configuration.source\" \"microphone\""), 1u);
    // The row shows the language by name, so the code \"eo\" has to have reached the menu as
    // Esperanto and not just the model.
    EXPECT_NE(t.top(E::translation)->row->value().find("Esperanto"), std::string::npos) << t.top(E::translation)->row->value();
    EXPECT_EQ(t.top(E::source)->row->value(), englishText("source.choose_single"));

    // A valid document replaces it: the rows follow, and nothing was ever refused.
    theirs["configuration"]["target"] = "es";
    // \"system\" is a spelling the desktop knows, unlike \"microphone\" above, so the row goes
    // from the prompt to the source's own title.
    theirs["configuration"]["source"] = "system";
    theirs.erase("microphoneUID");
    t.f.store->set(preferencesKey, theirs.dump());
    t.f.main->runUntilIdle();
    t.tray->refresh();
    EXPECT_EQ(t.model->preferences().configuration.target, "es");
    EXPECT_NE(t.top(E::translation)->row->value().find("Spanish"), std::string::npos) << t.top(E::translation)->row->value();
    EXPECT_EQ(t.top(E::source)->row->value(), englishText("source.system_audio"));
    EXPECT_FALSE(t.model->notice());
    EXPECT_EQ(linesWith(t.f, followed), 2u);

    // A document removed reads as none at all: the defaults, as at a first start.
    t.f.store->remove(preferencesKey);
    t.f.main->runUntilIdle();
    EXPECT_EQ(t.model->preferences().appearance.mode, "bilingual");
    // The folder from the removed document must not linger: the path goes back to the default
    // worked out from the environment.
    EXPECT_EQ(t.model->preferences().cachePath, AppPreferences::defaultsFor(t.f.environment).cachePath);
    EXPECT_EQ(linesWith(t.f, followed), 3u);
}

// What another program saved that the desktop cannot start with: kept as stored (both at once) or
// brought into range once, as a load does (assistance the desktop does not offer); either way never
// refused, and its own saves bring neither back.
TEST(SettingsDocument, AValueTheDesktopCannotUseIsTakenOnceAndStaysSoThroughItsOwnSaves) {
    struct Case {
        const char* name;
        std::function<void(Document&)> theirs;
        // Run twice, once after the document is followed and once after the desktop's own saves,
        // so a value that comes back later is caught as well.
        std::function<void(const AppPreferences&)> stored;
    } cases[] = {
        {"both at once", [](Document& d) { d["configuration"]["source"] = "both"; },
         [](const AppPreferences& p) { EXPECT_EQ(p.configuration.source.spelling(), "both"); }},
        {"language-identification assistance", [](Document& d) { d["configuration"]["lidAssistance"] = true; },
         [](const AppPreferences& p) { EXPECT_FALSE(p.configuration.lidAssistance); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrayFixture t;
        t.make();
        Document theirs = Document::parse(*t.f.store->data(preferencesKey));
        c.theirs(theirs);
        t.f.store->set(preferencesKey, theirs.dump());
        t.f.main->runUntilIdle();
        EXPECT_FALSE(t.model->notice());
        // Reads the store before any choice is made here. For the assistance case this means that
        // the corrected value has already been written back, without waiting for the user's next
        // change.
        c.stored(read(*t.f.store->data(preferencesKey)));

        // Two changes of mode give two saves, with the queue run after each, so the news of the
        // desktop's own writes can arrive and be told apart from another program's.
        selectCaptionMode(*t.model, "original");
        t.f.main->runUntilIdle();
        selectCaptionMode(*t.model, "translation");
        t.f.main->runUntilIdle();
        EXPECT_FALSE(t.model->notice()) << t.model->notice()->message(DesktopLocalization::english());
        // Neither the two saves nor a corrected value written back counts as another program's
        // change.
        EXPECT_EQ(linesWith(t.f, followed), 1u);
        const AppPreferences stored = read(*t.f.store->data(preferencesKey));
        c.stored(stored);
        EXPECT_EQ(stored.appearance.mode, "translation");
    }
}

// The status window's issue and the settings footer, which say the same.
struct Told {
    std::optional<DesktopIssue> status, footer;
};
// The tray is refreshed first, so that both issues are taken from the same moment.
Told told(TrayFixture& t, SettingsView& view) {
    t.tray->refresh();
    return {t.tray->shownIssue(), view.footer().issue};
}

// Two failures overlap here: a change that could not be stored and a start that lacks a
// translation package. The unsaved change is shown first, and the start's failure comes forward
// once the change is stored.
TEST(SettingsDocument, AnUnsavedChangeIsToldUntilASaveSucceedsAndTryAgainSavesIt) {
    TrayFixture t;
    t.f.resourceStages = {StartupStage::translation};
    // Makes the translation stage of each start fail with a known reason, so that the test can
    // tell this failure from the save's.
    t.f.resourceError = std::make_exception_ptr(TavikServices::ServiceError(
        "translation_package_required", "Install apertium-eng-spa", std::string("translation_package_required"),
        TavikServices::ServiceError::Arguments{{"source", "en-US"}, {"target", "es"}, {"package", "apertium-eng-spa"}}));
    t.make();
    auto view = SettingsView::make(t.f.main, t.model, std::make_shared<SettingsNavigation>(), nullptr, nullptr, {}, {});
    // Writes fail from here on, so the mode chosen next lives in the model alone and the store
    // still has the earlier document.
    t.f.store->failWrites(true);
    selectCaptionMode(*t.model, "original");
    Told now = told(t, *view);
    ASSERT_TRUE(now.status);
    EXPECT_EQ(now.status->reason, "preferences_save");
    // Compares the whole issue, not just its reason, so the status window and the footer cannot
    // differ in the arguments either.
    EXPECT_EQ(now.footer, now.status);

    // A start that fails meanwhile does not replace it, nor title it as its own failed step.
    t.model->start(false);
    ASSERT_TRUE(t.f.reach(DesktopState::paused));
    now = told(t, *view);
    ASSERT_TRUE(now.status);
    EXPECT_EQ(now.status->reason, "preferences_save");
    EXPECT_EQ(now.footer, now.status);
    // The title stays the general one: naming the translation step here would put the start's
    // failure above a message about saving.
    EXPECT_EQ(t.tray->status().statusTitle, englishText("tray.status_attention"));

    // "Try Again" saves again instead of starting.
    EXPECT_EQ(t.tray->status().primaryTitle, englishText("startup.retry"));
    // Preparations counted before the button is pressed. An unchanged count afterwards shows that
    // the press did not begin a start.
    const std::size_t starts = t.f.prepared.size();
    t.top(E::primary)->action();
    t.f.main->runUntilIdle();
    EXPECT_EQ(t.f.prepared.size(), starts);
    // A retry that fails again must leave the issue in place; clearing it on the attempt would
    // hide that the change is still not stored.
    EXPECT_EQ(told(t, *view).status->reason, "preferences_save");
    t.f.store->failWrites(false);
    t.top(E::primary)->action();
    t.f.main->runUntilIdle();
    EXPECT_EQ(t.f.prepared.size(), starts);
    // The retry stored the mode chosen while writes were failing, so the change was kept and did
    // not have to be made again.
    EXPECT_EQ(read(*t.f.store->data(preferencesKey)).appearance.mode, "original");
    now = told(t, *view);
    ASSERT_TRUE(now.status);
    EXPECT_EQ(now.status->reason, "translation_package_required"); // the start's failure, told now
    EXPECT_EQ(t.tray->status().statusTitle, englishText("startup.translation_missing"));
}

// The folder is locked for real, so the path runs from the file store's refusal through the
// model's issue to the sentence shown.
TEST(SettingsDocument, ALockAnotherProgramKeepsIsToldWithTheFolder) {
    tavik::test_support::TemporaryFolder folder("tavik-locked-settings");
    auto store = std::make_shared<tavik::platform::FileSettingsStore>(
        folder.path().string(), tavik::platform::FileSettingsStore::Options{std::chrono::milliseconds(0), {}});
    ViewFixture v({}, [&](ModelFixture& f) { f.settings = store; });
    // The window appears before the lock is taken, so it is the edit that meets the lock.
    v.view->appear();
    // A flock lock belongs to the open file description, so a separate open of the folder
    // conflicts with the store's own lock even within one process. O_CLOEXEC keeps the descriptor
    // out of programs started meanwhile, which could otherwise hold the lock after the close
    // below.
    const int held = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    v.view->edit([](AppPreferences& p) { p.appearance.mode = "original"; });
    ASSERT_TRUE(v.model->storageIssue());
    EXPECT_EQ(v.model->storageIssue()->reason, "preferences_locked");
    EXPECT_EQ(v.view->footer().issue, v.model->storageIssue());
    for (const auto& localization : {DesktopLocalization::english(), DesktopLocalization::simplifiedChinese()}) {
        const std::string sentence = v.model->storageIssue()->message(localization);
        EXPECT_NE(sentence.find((folder.path() / "preferences.v1").string()), std::string::npos) << sentence;
        // The general save failure with the same arguments. The two sentences must differ, or the
        // user could not tell a lock from another failed write.
        const DesktopIssue full{"preferences_save", v.model->storageIssue()->arguments};
        EXPECT_NE(sentence, full.message(localization));
    }
    ::close(held);
    // Closing the descriptor has released the lock. The retry needs no new edit: it stores the
    // change that is still waiting and clears the issue.
    v.model->retrySave();
    EXPECT_FALSE(v.model->storageIssue());
    EXPECT_EQ(read(tavik::test_support::readFile(folder.path() / "preferences.v1")).appearance.mode, "original");
}

TEST(SettingsDocument, ADocumentKeptAsideIsToldInBothLanguagesUntilTheNextChange) {
    using namespace std::string_literals;
    ModelFixture f;
    // The s suffix keeps the NUL byte and the text after it. As a plain C string the literal would
    // end at the NUL, leaving {\"appLanguage\":\"en\"}, which is valid JSON and would not be set
    // aside.
    f.store->set(preferencesKey, "{\"appLanguage\":\"en\"}\0 not json"s);
    auto model = f.make();
    ASSERT_TRUE(model->storageIssue());
    EXPECT_EQ(model->storageIssue()->reason, "preferences_unreadable");
    for (const auto& localization : {DesktopLocalization::english(), DesktopLocalization::simplifiedChinese()}) {
        const std::string sentence = model->storageIssue()->message(localization);
        EXPECT_NE(sentence.find("preferences.v1.unreadable"), std::string::npos) << sentence;
        // find gives 0 when the sentence begins with the general error text, so this demands a
        // message of its own in each language.
        EXPECT_NE(sentence.find(localizedText("error.generic", localization)), 0u) << sentence;
    }
    // The next change is stored as a new document, and that success is what ends the message.
    selectCaptionMode(*model, "original");
    EXPECT_FALSE(model->storageIssue());
}

} // namespace
} // namespace TavikDesktop
