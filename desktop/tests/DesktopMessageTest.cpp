/*
 * Pins the JSON that encodeDesktopMessage produces and the values that go into it: packed colours,
 * line heights, preview lines, notices and source labels. A helper builds a message from
 * preferences and a localization, and one test compares its encoding with a literal string, so key
 * order, number format and left-out keys all count. The other tests call the builders directly,
 * without encoding. Where DesktopLocalization::keys() is used, texts come out as their keys, which
 * keeps those expectations independent of wording.
 */
#include "captions/DesktopMessage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Records/Json.hpp"

using namespace TavikDesktop;
using TavikServices::JSON;

namespace {

DesktopMessage firstMessage(const AppPreferences& preferences, const DesktopLocalization& localization) {
    // Members not named here keep their defaults, which the encoded text below makes visible:
    // hovered and interacting come out false, and there is no snapshot.
    return DesktopMessage{.generation = 0,
                          .uiText = DesktopUIText(localization),
                          .appearance = DesktopAppearance::from(preferences.appearance),
                          .diarization = showsSpeakers(preferences, {}),
                          .selectionColors = {DesktopSelectionColors::pack(0.7, 0.84, 1, 1), DesktopSelectionColors::pack(0, 0, 0, 1)},
                          .visible = true,
                          .preview = DesktopPreview::from(preferences, localization)};
}

} // namespace

TEST(DesktopMessageTest, FirstMessageWithDefaultPreferences) {
    const AppPreferences preferences = AppPreferences::defaults("/models");
    const std::string text = encodeDesktopMessage(firstMessage(preferences, DesktopLocalization::keys()));
    // The background number exercises the packing as well: 0.7 × 255 is 178.5, rounded to 179
    // (0xB3), 0.84 gives 214 (0xD6), and the two full channels complete 0xB3D6FFFF, which is
    // 3017211903. Opaque black leaves only the alpha byte, 255.
    EXPECT_EQ(text,
              "{\"generation\":0,\"ui_text\":{\"microphone\":\"source.microphone\",\"system_audio\":\"source.system_audio\","
              "\"preview_title\":\"preview.title\",\"pause_and_close_subtitles\":\"captions.pause_and_close\"},"
              "\"appearance\":{\"mode\":\"bilingual\",\"original_font_size\":18,\"translation_font_size\":18,\"opacity\":0.65,"
              "\"line_height\":1.3},\"diarization\":false,\"interacting\":false,\"hovered\":false,"
              "\"selection_colors\":{\"background\":3017211903,\"foreground\":255},\"visible\":true,\"visibility_revision\":0,"
              "\"source_labels\":[],\"preview\":{\"appearance\":{\"mode\":\"bilingual\",\"original_font_size\":18,"
              "\"translation_font_size\":18,\"opacity\":0.65,\"line_height\":1.3},\"original\":[\"Hello! \",\"Ready?\"],"
              "\"translation\":[\"你好！\",\"出发吧。\"],\"diarization\":false,\"source_labels\":[\"system\"]},"
              "\"preview_active\":false,\"preview_requested\":false,\"quit\":false}");
    // A message without a snapshot leaves the key out altogether; it does not write null.
    EXPECT_EQ(JSON::parse(text).find("snapshot"), nullptr);

    DesktopMessage broken = firstMessage(preferences, DesktopLocalization::english());
    // JSON has no notation for NaN, so encoding has to throw here instead of producing text that a
    // parser would reject.
    broken.appearance.opacity = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(encodeDesktopMessage(broken), TavikServices::JsonError);
}

// Red takes the highest byte and alpha the lowest. Each channel is clamped to 0..1, scaled by 255
// and rounded, so 0.5 becomes 127.5 and then 128 (0x80). In the last case -0.2 becomes 0, 2
// becomes 255 and NaN becomes 0.
TEST(DesktopMessageTest, SelectionColoursPack) {
    EXPECT_EQ(DesktopSelectionColors::pack(1, 1, 1, 1), 0xFFFFFFFFu);
    EXPECT_EQ(DesktopSelectionColors::pack(0.5, 0, 0, 1), 0x800000FFu);
    EXPECT_EQ(DesktopSelectionColors::pack(-0.2, 2, std::nan(""), 0), 0x00FF0000u);
}

TEST(DesktopMessageTest, AppearanceAndPreview) {
    CaptionAppearance appearance;
    appearance.lineSpacing = "compact";
    appearance.originalFontSize = 30;
    // The optional second argument replaces the mode stored in the appearance, while the sizes and
    // opacity still come from it.
    EXPECT_EQ(DesktopAppearance::from(appearance, "original"), (DesktopAppearance{"original", 30, 18, 0.65, 1.15}));
    appearance.lineSpacing = "relaxed";
    EXPECT_EQ(DesktopAppearance::from(appearance).lineHeight, 1.45);
    // An unknown spacing name falls back to 1.3, the value the default preferences encode.
    appearance.lineSpacing = "odd";
    EXPECT_EQ(DesktopAppearance::from(appearance).lineHeight, 1.3);

    const auto keys = DesktopLocalization::keys();
    AppPreferences p = AppPreferences::defaults("");
    p.configuration.translation = TavikServices::TranslationService::none;
    p.appearance.mode = "translation";
    DesktopPreview none = DesktopPreview::from(p, keys);
    EXPECT_TRUE(none.translation.empty());
    EXPECT_EQ(none.notice, "preview.no_translation");
    // Translation is still off and the mode still "translation", so both notices would apply here;
    // the one about the sources wins.
    p.configuration.source = TavikServices::CaptureSourceKind::both;
    DesktopPreview both = DesktopPreview::from(p, keys);
    EXPECT_EQ(both.notice, "preview.single_source");
    EXPECT_EQ(both.sourceLabels, (std::vector<std::string>{"mic", "system"}));
    p.configuration.source = TavikServices::CaptureSourceKind::microphone;
    // Still no translation service, but bilingual mode has the original line to show, so the
    // notice goes away.
    p.appearance.mode = "bilingual";
    EXPECT_EQ(DesktopPreview::from(p, keys).notice, std::nullopt);
}

// The translation line is a sample in the target's language or nothing: English stands in for no
// other language there.
TEST(DesktopMessageTest, ThePreviewsTranslationIsInTheTargetsLanguageOrNone) {
    struct Case {
        const char* target;
        std::vector<std::string> translation;
    } cases[] = {
        {"es", {"¡Hola! ", "¿Listos?"}},      {"ca", {"Hola! ", "Preparats?"}}, {"eo", {"Saluton! ", "Ĉu pretaj?"}},
        {"nl", {"Hallo! ", "Klaar?"}},        {"en-GB", {"Hello! ", "Ready?"}}, {"sw", {}},
        {"arg", {}},                          {"gl", {"Ola! ", "Listos?"}},
    };
    // An empty list in the table means that no sample exists for that target, and the preview must
    // then show no translation line at all.
    const auto keys = DesktopLocalization::keys();
    for (const auto& c : cases) {
        AppPreferences p;
        p.configuration.locale = "en-US";
        p.configuration.translation = TavikServices::TranslationService::system;
        p.configuration.target = c.target;
        const DesktopPreview preview = DesktopPreview::from(p, keys);
        EXPECT_EQ(preview.translation, c.translation) << c.target;
        EXPECT_EQ(preview.original, (std::vector<std::string>{"Hello! ", "Ready?"})) << c.target;
    }
}

TEST(DesktopMessageTest, SampleLines) {
    struct Case {
        const char* locale;
        const char* second;
    } cases[] = {{"zh_TW", "出發吧。"}, {"ZH-tw", "出發吧。"}, {"zh-Hant", "出发吧。"}, {"zh-CN", "出发吧。"}, {"ko-KR", "출발해요."},
                 {"en-US", "Ready?"},  {"sw", "Ready?"},     {"fr-CA", "Prêt ?"}};
    // Separator and letter case do not matter: "zh_TW" and "ZH-tw" give the same line. "zh-Hant"
    // names no region and gets the same line as "zh-CN". Unlike the preview's translation, a
    // locale without a sample, "sw", falls back to English here.
    for (const auto& c : cases) EXPECT_EQ(previewSampleLines(c.locale)[1], c.second) << c.locale;
    EXPECT_EQ(previewSampleLines("ko")[0], "안녕! ");
}
