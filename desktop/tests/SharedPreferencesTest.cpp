// The stored preferences are one document that several programs write: the desktop and the models
// page. Each saves what it changed over the document as it is then, and the desktop follows what
// the others saved.

#include <gtest/gtest.h>

#include "DesktopModelTestSupport.hpp"
#include "Models/LocalModel.hpp"
#include "models/ModelDetails.hpp"
#include "Records/Json.hpp"

namespace TavikDesktop {
namespace {

using TavikServices::RecognitionBackend;

// What the models page does on "Use" of the on-device recogniser: reads the document and saves it
// with the model chosen.
void useOnDeviceRecogniserElsewhere(tavik::platform::SettingsStore& store) {
    // A second document object over the same store plays the other program. It shares nothing with
    // the desktop's model but the stored data.
    PreferencesDocument page(store, AppPreferences::defaults("/tmp/tavik-models"), {});
    ASSERT_TRUE(page.save(usingModel(page.load(), TavikServices::LocalModel::named("nemotron-3.5"))));
}

AppPreferences stored(tavik::platform::SettingsStore& store) {
    // Parses the stored text directly rather than asking a model or document, so the tests see
    // what was really written. Something must have been saved already, since the result of data is
    // dereferenced unchecked.
    return readPreferences(TavikServices::JSON::parse(*store.data(preferencesKey)), AppPreferences::defaults("/tmp/tavik-models"));
}

TEST(SharedPreferencesTest, TheDesktopFollowsAChangeSavedElsewhereAndItsOwnChangeKeepsIt) {
    support::ModelFixture f;
    auto model = f.make();
    // Lets the work queued at the start finish, so the line counted later can only come from the
    // change made below.
    f.main->runUntilIdle();
    ASSERT_EQ(model->preferences().configuration.backend, RecognitionBackend::system);

    useOnDeviceRecogniserElsewhere(*f.store);
    f.main->runUntilIdle();
    // The backend's spelling is not the model's name: choosing nemotron-3.5 is stored as
    // nemotron-0.6b.
    EXPECT_EQ(model->preferences().configuration.backend.spelling(), "nemotron-0.6b");
    // Counts the log lines about followed changes. It reads the console anew on each call, so it
    // can be used before and after the desktop's own save.
    const auto followed = [&] {
        const auto lines = f.console->all();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("were changed by another program") != std::string::npos;
        });
    };
    EXPECT_EQ(followed(), 1);

    // Captions → Original Only in the status menu.
    CaptionAppearance appearance = model->preferences().appearance;
    appearance.mode = "original";
    model->applyAppearance(appearance);
    // The desktop saved only a caption mode, yet the recogniser chosen elsewhere must still be in
    // the store beside it.
    EXPECT_EQ(stored(*f.store).configuration.backend.spelling(), "nemotron-0.6b");
    EXPECT_EQ(stored(*f.store).appearance.mode, "original");
    // Runs the loop once more so that a notice caused by the desktop's own save would have been
    // handled, and counted, by now.
    f.main->runUntilIdle();
    EXPECT_EQ(followed(), 1); // its own saves are not followed
}

// Two programs over one store: each saves its change on top of what the other saved.
TEST(SharedPreferencesTest, ASaveWritesOnlyWhatItChangedOverTheStoredDocument) {
    struct Case {
        const char* name;
        std::function<void(AppPreferences&)> theirs, mine;
        std::function<void(const AppPreferences&)> check;
    } cases[] = {
        {"different members",
         [](AppPreferences& p) { p.configuration.backend = RecognitionBackend::onDevice; },
         [](AppPreferences& p) { p.appearance.mode = "original"; },
         [](const AppPreferences& p) {
             EXPECT_EQ(p.configuration.backend, RecognitionBackend::onDevice);
             EXPECT_EQ(p.appearance.mode, "original");
         }},
        {"the same member: the later save's",
         [](AppPreferences& p) { p.configuration.target = "de-DE"; },
         [](AppPreferences& p) { p.configuration.target = "fr-FR"; },
         [](const AppPreferences& p) { EXPECT_EQ(p.configuration.target, "fr-FR"); }},
        {"members of one record",
         [](AppPreferences& p) { p.appearance.lingerSeconds = 8; },
         [](AppPreferences& p) { p.appearance.historyLimit = 40; },
         [](const AppPreferences& p) {
             // Merging goes down to the members of a record: had the appearance been written
             // whole, the later save would have put the old linger time back.
             EXPECT_EQ(p.appearance.lingerSeconds, 8);
             EXPECT_EQ(p.appearance.historyLimit, 40);
         }},
        {"profiles of two engines",
         [](AppPreferences& p) { p.recognitionProfiles["soniox"].locale = "ja-JP"; },
         [](AppPreferences& p) { p.recognitionProfiles["apple-speech"].locale = "en-GB"; },
         [](const AppPreferences& p) {
             // Profiles are merged by key, so an entry added by one program survives when the
             // other adds its own.
             EXPECT_EQ(p.recognitionProfiles.at("soniox").locale, "ja-JP");
             EXPECT_EQ(p.recognitionProfiles.at("apple-speech").locale, "en-GB");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavik::platform::MemorySettingsStore store;
        const AppPreferences defaults = AppPreferences::defaults("/models");
        PreferencesDocument one(store, defaults, {}), other(store, defaults, {});
        // Both load before either saves, so mine knows nothing of the other's change. Writing it
        // out whole would undo that change, which is what each case checks.
        AppPreferences mine = one.load(), theirs = other.load();
        c.theirs(theirs);
        ASSERT_TRUE(other.save(theirs));
        c.mine(mine);
        ASSERT_TRUE(one.save(mine));
        c.check(stored(store));

        // What the other saved reaches the first with its own unsaved change on top, once.
        theirs.microphoneUID = "usb-2";
        // This record is still without what the first program saved. In the case of the same
        // member it holds de-DE while the store holds fr-FR; as only the microphone differs from
        // its last save, fr-FR must stay.
        ASSERT_TRUE(other.save(theirs));
        // Changed in memory only. The merged result has to carry it along with the microphone just
        // saved by the other program.
        mine.appLanguage = AppLanguage::simplifiedChinese;
        const auto change = one.changedElsewhere(mine);
        ASSERT_TRUE(change);
        EXPECT_EQ(change->preferences.microphoneUID, "usb-2");
        EXPECT_EQ(change->preferences.appLanguage, AppLanguage::simplifiedChinese);
        c.check(change->preferences);
        // Following takes the merged state as the new basis for comparison, so asking again
        // reports nothing.
        one.follow(*change);
        EXPECT_FALSE(one.changedElsewhere(change->preferences));
    }
}

TEST(SharedPreferencesTest, ASaveOverAnUnreadableDocumentKeepsACopyOfIt) {
    tavik::platform::MemorySettingsStore store;
    std::vector<std::string> lines;
    PreferencesDocument document(store, AppPreferences::defaults("/models"), [&](const std::string& line) { lines.push_back(line); });
    AppPreferences preferences = document.load();
    // Written straight to the store, as if another program had left text that cannot be parsed.
    store.set(preferencesKey, "{not json");
    // Unreadable text is not taken for a change to follow, so the preferences in memory stay as
    // they are.
    EXPECT_FALSE(document.changedElsewhere(preferences));
    preferences.appearance.mode = "original";
    ASSERT_TRUE(document.save(preferences));
    EXPECT_EQ(stored(store).appearance.mode, "original");
    // The broken text is kept unaltered under its own key, because the save has just replaced it
    // under the usual one.
    EXPECT_EQ(store.data("preferences.v1.unreadable"), "{not json");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("kept a copy as preferences.v1.unreadable"), std::string::npos) << lines.back();
}

} // namespace
} // namespace TavikDesktop
