/*
 * Checks how the app tells whether its cloud recogniser and web translator are set up, and what
 * the user sees when they are not. The environment map decides the first part; the resulting flag
 * is then passed by hand to the recognition rows and the translation menu, which keep the service
 * listed but mark it. The last test ties the help sentences to the README, so renaming the
 * section, the file or a variable in one place alone makes it fail.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "model/ServiceSetup.hpp"
#include "settings/SettingsRecognitionSection.hpp"
#include "tray/TranslationEngineMenu.hpp"

using namespace TavikDesktop;

namespace {

// Texts come back as their keys, with arguments in brackets, so the wording can change without
// touching these expectations.
const DesktopLocalization keys = DesktopLocalization::keys();

TEST(ServiceSetup, ReadsTheAddressesAndTheKeyFromTheEnvironment) {
    const EnvironmentMap cloud = {{"TAVIK_SONIOX_KEY_URL", "https://keys.example/temporary"},
                                  {"TAVIK_SONIOX_ORIGIN", "https://tavik.example"},
                                  {"TAVIK_SONIOX_STREAM_URL", "wss://stream.example/listen"}};
    struct Case {
        const char* name;
        EnvironmentMap environment;
        bool cloudSetUp;
        bool webSetUp;
    };
    // Differs from the complete set only in the scheme, ws instead of wss, so a failure here can
    // only be due to the unencrypted stream to another host.
    EnvironmentMap plainStream = cloud;
    plainStream["TAVIK_SONIOX_STREAM_URL"] = "ws://stream.example/listen";
    EnvironmentMap oneMissing = cloud;
    oneMissing.erase("TAVIK_SONIOX_ORIGIN");
    const Case cases[] = {
        {"nothing set", {}, false, false},
        {"all three addresses", cloud, true, false},
        {"a plain stream address off this computer", plainStream, false, false},
        {"an address missing", oneMissing, false, false},
        {"a key", {{"TAVIK_GOOGLE_API_KEY", "key-123"}}, false, true},
        {"an empty key", {{"TAVIK_GOOGLE_API_KEY", ""}}, false, false},
        {"a key with a space", {{"TAVIK_GOOGLE_API_KEY", "key 123"}}, false, false},
    };
    // Both services are checked in each case, which also shows that the settings of one do not
    // switch on the other.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cloudRecogniserSetUp(c.environment), c.cloudSetUp);
        EXPECT_EQ(webTranslatorSetUp(c.environment), c.webSetUp);
    }
}

TEST(ServiceSetup, ServicesThatAreNotSetUpSaySo) {
    AppPreferences settings = AppPreferences::defaults("/tmp/models");
    settings.configuration.backend = TavikServices::RecognitionBackend::cloud;
    for (bool setUp : {true, false}) {
        SCOPED_TRACE(setUp ? "set up" : "not set up");
        const auto rows = speechRecognitionRows(settings, {"en-US"}, keys, {}, setUp);
        // The engine count stays at two either way; only the title and the note change.
        ASSERT_EQ(rows.engines.size(), 2u);
        EXPECT_EQ(rows.engines[1].title, setUp ? "recognition.soniox" : "service.not_set_up(recognition.soniox)");
        EXPECT_EQ(rows.setupNote, setUp ? std::nullopt : std::optional<std::string>("recognition.cloud_setup"));

        TranslationEngineMenu menu([](const std::string&) {});
        menu.fill(keys, TavikServices::TranslationService::web, [](std::string_view text) { return static_cast<double>(text.size()); }, setUp);
        EXPECT_EQ(menu.items()[1].identifier, "google");
        // The entry keeps its place and identifier and moves to another group heading.
        EXPECT_EQ(menu.items()[1].group, setUp ? "translation.online" : "translation.not_set_up");
    }
    // The system recogniser needs no set-up: no note however the cloud stands.
    settings.configuration.backend = TavikServices::RecognitionBackend::system;
    EXPECT_FALSE(speechRecognitionRows(settings, {"en-US"}, keys, {}, false).setupNote);
}

// A person learns where to set a service up from these sentences: each names the file and the README
// section, and the README has that section and names the file.
TEST(ServiceSetup, SentencesPointToTheReadmeSectionAndTheFile) {
    const std::string file = "~/.config/environment.d/tavik.conf";
    for (const auto& localization : {DesktopLocalization::english(), DesktopLocalization::simplifiedChinese()}) {
        // Four sentences in two languages. The section name and "README" must stay untranslated in
        // the Chinese text too, or a reader could not find them.
        for (const char* key : {"recognition.cloud_setup", "translation.web_setup", "error.soniox_unavailable", "error.google_credential"}) {
            SCOPED_TRACE(std::string(key) + " in " + localization.identifier);
            const std::string sentence = localizedText(key, localization);
            EXPECT_NE(sentence.find(file), std::string::npos) << sentence;
            EXPECT_NE(sentence.find("Cloud services"), std::string::npos) << sentence;
            EXPECT_NE(sentence.find("README"), std::string::npos) << sentence;
        }
    }
    // If the file cannot be opened the text stays empty, and the section assertion below stops the
    // test.
    std::ifstream in(std::string(TAVIK_SOURCE_DIR) + "/README.md");
    std::stringstream readme;
    readme << in.rdbuf();
    const std::string text = readme.str();
    // The line breaks on both sides make this match the whole heading line, not a mention in
    // running text or a longer heading.
    const auto section = text.find("\n## Cloud services\n");
    ASSERT_NE(section, std::string::npos);
    // The search for the next heading starts one character on, otherwise it would find this same
    // heading and give an empty body. If this is the last section, find() returns npos, and
    // substr() cuts the huge length down to the end of the text. Deeper "###" headings do not end
    // the section.
    const std::string body = text.substr(section, text.find("\n## ", section + 1) - section);
    for (const char* needed : {"environment.d/tavik.conf", "TAVIK_GOOGLE_API_KEY", "TAVIK_SONIOX_KEY_URL", "TAVIK_SONIOX_ORIGIN",
                               "TAVIK_SONIOX_STREAM_URL"})
        EXPECT_NE(body.find(needed), std::string::npos) << needed;
}

} // namespace
