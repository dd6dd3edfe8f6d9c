#include <gtest/gtest.h>

#include "DesktopModelTestSupport.hpp"
#include "localization/Localization.hpp"
#include "tray/TrayEngineMenu.hpp"

using namespace TavikDesktop;

TEST(TrayEngineMenu, RowValue) {
    // Titled as the settings window titles the engines, in the interface language.
    const auto english = DesktopLocalization::english();
    EXPECT_EQ(engineRowValue(TavikServices::RecognitionBackend::system, true, english), "On-device (PocketSphinx)");
    EXPECT_EQ(engineRowValue(TavikServices::RecognitionBackend::cloud, true, english), "Soniox");
    EXPECT_EQ(engineRowValue(TavikServices::RecognitionBackend::cloud, false, english), "Soniox (not set up)"); // as the list marks it
    EXPECT_EQ(engineRowValue(TavikServices::RecognitionBackend::onDevice, true, english), "On-device neural model (Nemotron)"); // chosen on the models page
    EXPECT_EQ(engineRowValue(TavikServices::RecognitionBackendName("whisper"), true, english), "whisper"); // no title: shown as stored
}

TEST(TrayEngineMenu, SwitchingEnginesAndSpeakers) {
    support::ModelFixture f;
    f.storePreferences([](AppPreferences& p) {
        p.configuration.backend = TavikServices::RecognitionBackend::cloud;
        p.configuration.translation = TavikServices::TranslationService::none;
    });
    auto model = f.make();
    int settingsOpened = 0;
    const auto openSettings = [&] { ++settingsOpened; };
    ASSERT_TRUE(offersSpeakerItem(model->preferences()));
    setSpeakers(*model, true);
    EXPECT_TRUE(model->preferences().configuration.diarization);

    // Refused while the system recogniser's languages are unknown: the settings window opens on it.
    selectEngine(*model, TavikServices::RecognitionBackend::system, openSettings);
    EXPECT_EQ(model->preferences().configuration.backend, TavikServices::RecognitionBackend::cloud);
    EXPECT_EQ(settingsOpened, 1);
    ASSERT_TRUE(model->settingsDraft());
    EXPECT_EQ(model->settingsDraft()->configuration.backend, TavikServices::RecognitionBackend::system);

    model->refreshLanguageSupport();
    f.runUntil([&] { return !model->supportedSpeechLocales().empty(); });
    selectEngine(*model, TavikServices::RecognitionBackend::system, openSettings);
    EXPECT_EQ(model->preferences().configuration.backend, TavikServices::RecognitionBackend::system);
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_FALSE(offersSpeakerItem(model->preferences()));

    setSpeakers(*model, true); // no longer the cloud engine: nothing
    EXPECT_FALSE(model->preferences().configuration.diarization);
}
