// Automatic language selection through the real engine, the language selector and pocketsphinx,
// with a second model folder made from the installed English one.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "RuntimeTestSupport.hpp"
#include "SystemSpeech/ProbeRecognisers.hpp"
#include "SystemSpeech/SystemLanguageSelector.hpp"
#include "SystemSpeech/SystemSpeechSession.hpp"

namespace TavikServices {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace speech = tavik::platform::speech;

const fs::path installed = "/usr/share/pocketsphinx/model/en-us";
// Loading and decoding on a slow machine that other programs keep busy, under a sanitizer, never
// takes this long: the test waits for what it checks, not for the product's probe deadline.
constexpr auto patience = std::chrono::minutes(5);

// The recogniser's models, noting each locale whose model a recogniser opened.
class OpeningsSeen final : public speech::SpeechSystem {
public:
    explicit OpeningsSeen(std::shared_ptr<speech::SpeechSystem> inner) : inner_(std::move(inner)) {}
    bool available() const override { return inner_->available(); }
    std::vector<std::string> supportedLocales() const override { return inner_->supportedLocales(); }
    std::optional<std::string> supportedLocale(std::string_view identifier) const override {
        return inner_->supportedLocale(identifier);
    }
    speech::AssetStatus status(const std::string& locale) const override { return inner_->status(locale); }
    bool reserve(const std::string& locale) override { return inner_->reserve(locale); }
    std::function<void()> installationRequest(const std::string& locale) override {
        return inner_->installationRequest(locale);
    }
    std::optional<speech::AnalyzerFormat> bestFormat(const std::string& locale) const override {
        return inner_->bestFormat(locale);
    }
    std::unique_ptr<speech::SpeechAnalyzer> openAnalyzer(const std::string& locale, speech::AnalyzerOptions options) override {
        auto analyzer = inner_->openAnalyzer(locale, options);
        std::lock_guard lock(mutex_);
        opened_.push_back(locale);
        return analyzer;
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    std::shared_ptr<speech::SpeechSystem> inner_;
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

// A model folder holding the installed English model as "en-us" and again as "es-es".
struct TwoModelFolders {
    TwoModelFolders() {
        fs::create_directories(root / "es-es");
        fs::create_directory_symlink(installed, root / "en-us");
        fs::create_directory_symlink(installed / "en-us", root / "es-es" / "es-es");
        fs::create_symlink(installed / "en-us.lm.bin", root / "es-es" / "es-es.lm.bin");
        fs::create_symlink(installed / "cmudict-en-us.dict", root / "es-es" / "es-es.dict");
    }
    ~TwoModelFolders() { fs::remove_all(root); }
    fs::path root = fs::temp_directory_path() / ("tavik-models-" + std::to_string(::getpid()));
};

TEST(SystemSelectionReal, ASettledWindowIsProbedWithTheSecondModel) {
    if (!fs::exists(installed / "en-us.lm.bin")) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
    TwoModelFolders folders;
    auto models = std::make_shared<OpeningsSeen>(speech::makePocketSphinxSystem(folders.root.string()));
    ASSERT_EQ(models->status("es-ES"), speech::AssetStatus::installed);

    RuntimeHarness h;
    h.options.languageSelector = std::make_shared<SystemLanguageSelector>(
        probeSessions(ProbeRecognisers::over(models)), std::chrono::duration_cast<std::chrono::seconds>(patience),
        LanguageProbeOwner::shared());
    // Speech from the first sample; the analysis reports its first window as soon as it is cut.
    AuxiliaryScript script;
    script.cues.push_back({16000, AuxiliaryEvent{AuxiliaryEvent::SpeechSegment{1, 0, std::nullopt, 16000, 16000}}});
    script.cues.push_back({48000, AuxiliaryEvent{AuxiliaryEvent::Lid{1, {0, 48000}, {}, 40000}}});
    h.options.auxiliaryFactory = std::make_shared<ScriptedAuxiliaryFactory>(script);

    const SourceStatus status = await(h.runtime()->start(0, "en-US", RecognitionBackend::system, {"en-US", "es-ES"}));
    pushAudio(*h.runtime(), status.session, 0, 64000);
    const auto openedBoth = [&] {
        const auto opened = models->opened();
        return std::find(opened.begin(), opened.end(), "es-ES") != opened.end() &&
               std::find(opened.begin(), opened.end(), "en-US") != opened.end();
    };
    EXPECT_TRUE(eventually(openedBoth, patience));
    EXPECT_TRUE(eventually([&] { return !h.commandsOfType("language_selected").empty(); }, patience));
    await(h.runtime()->stop(0, true));
}

} // namespace
} // namespace TavikServices
