/*
 * Checks the texts and choices of the source part of the tray menu, and what choosing one does to
 * the stored preferences. The value and menu functions take preferences and a device list and
 * return plain data, which is compared against localization keys instead of translated text. The
 * switching test runs the select functions on a real model in sequence, each step relying on the
 * state left by the one before.
 */
#include <gtest/gtest.h>

#include "DesktopModelTestSupport.hpp"
#include "DesktopTestSupport.hpp"
#include "tray/TraySourceMenu.hpp"

using namespace TavikDesktop;

namespace {

using support::withSource;

// Preferences refer to a device by its last field, so "bt-headset" resolves to the name "Headset";
// an identifier not in this list stands for a device that is unplugged.
const std::vector<AudioInputDevice> devices{{1, "Desk microphone", "usb-desk"}, {2, "Headset", "bt-headset"}};

} // namespace

TEST(TraySourceMenu, RowValues) {
    const auto keys = DesktopLocalization::keys();
    EXPECT_EQ(sourceRowValue(withSource("mic", std::nullopt, std::nullopt), std::nullopt, keys), "source.microphone");
    EXPECT_EQ(sourceRowValue(withSource("system", "org.example.player", std::nullopt), std::nullopt, keys), "tray.application_label");
    EXPECT_EQ(sourceRowValue(withSource("system", std::nullopt, std::nullopt), std::nullopt, keys), "source.system_audio");
    // A file name takes the place of the stored source and is shown as it is, without a
    // localization key.
    EXPECT_EQ(sourceRowValue(withSource("mic", std::nullopt, std::nullopt), "libri.wav", keys), "libri.wav");

    EXPECT_EQ(currentMicrophoneName(withSource("mic", std::nullopt, std::nullopt), devices, keys), "source.system_default");
    EXPECT_EQ(currentMicrophoneName(withSource("mic", std::nullopt, "bt-headset"), devices, keys), "Headset");
    // The row shows a short text for an absent device, while the menu entry for the same device
    // uses the longer key.
    EXPECT_EQ(currentMicrophoneName(withSource("mic", std::nullopt, "gone"), devices, keys), "source.selected_unavailable_short");
}

TEST(TraySourceMenu, MicrophoneEntries) {
    const auto keys = DesktopLocalization::keys();
    using Entry = MicrophoneMenuEntry;
    // The system default comes first and has no identifier, then the devices in list order. The
    // last two fields are chosen and enabled; with "bt-headset" stored, the Headset entry alone is
    // chosen.
    EXPECT_EQ(microphoneMenu(withSource("mic", std::nullopt, "bt-headset"), devices, keys),
              (std::vector<Entry>{{"source.system_default", std::nullopt, false, true},
                                  {"Desk microphone", "usb-desk", false, true},
                                  {"Headset", "bt-headset", true, true}}));
    // A failed read leaves no devices; a chosen microphone that is gone stays chosen, disabled.
    EXPECT_EQ(microphoneMenu(withSource("mic", std::nullopt, "gone"), {}, keys),
              (std::vector<Entry>{{"source.system_default", std::nullopt, false, true},
                                  {"source.selected_unavailable", "gone", true, false}}));
}

// The steps depend on their order: the first needs a model without an application, and the later
// return to the application needs one that was chosen before.
TEST(TraySourceMenu, SwitchingSourcesKeepsTheApplication) {
    support::ModelFixture f;
    auto model = f.make();
    int pickerOpened = 0;
    const auto chooseApplication = [&] { ++pickerOpened; };

    selectSource(*model, SourceChoice::application, chooseApplication); // no application chosen yet: the picker opens
    EXPECT_EQ(pickerOpened, 1);
    // Opening the picker must not change the preferences by itself, since the user may still close
    // it without choosing.
    EXPECT_EQ(model->preferences().configuration.applicationExecutable, std::nullopt);

    selectApplication(*model, "org.example.player");
    EXPECT_EQ(model->preferences().configuration.applicationExecutable, "org.example.player");

    selectSource(*model, SourceChoice::microphone, chooseApplication);
    EXPECT_EQ(model->preferences().configuration.source, TavikServices::CaptureSourceKind::microphone);
    // A microphone session carries no application in its configuration, so the choice is cleared
    // here. The next step expects it back, which means the model has to remember it elsewhere.
    EXPECT_EQ(model->preferences().configuration.applicationExecutable, std::nullopt);

    selectSource(*model, SourceChoice::application, chooseApplication);
    // Still 1 from the first step: a remembered application is restored directly, without asking
    // again.
    EXPECT_EQ(pickerOpened, 1);
    EXPECT_EQ(model->preferences().configuration.source, TavikServices::CaptureSourceKind::system);
    EXPECT_EQ(model->preferences().configuration.applicationExecutable, "org.example.player");

    selectMicrophone(*model, "usb-desk");
    EXPECT_EQ(model->preferences().microphoneUID, "usb-desk");
    EXPECT_EQ(model->preferences().configuration.source, TavikServices::CaptureSourceKind::system); // the source itself stays
}
