#include "files/BoundedFile.h"
#include "translation/ApertiumModes.h"
#include "translation/ApertiumPipeline.h"
#include "translation/ApertiumProcess.h"
#include "translation/ApertiumStream.h"
#include "translation/SystemTranslator.h"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

namespace tavik::platform {

std::string_view rawValue(TranslationPairStatus status) noexcept {
    switch (status) {
    case TranslationPairStatus::installed: return "installed";
    case TranslationPairStatus::supported: return "supported";
    case TranslationPairStatus::unsupported: return "unsupported";
    }
    return "unsupported";
}

namespace {

using apertium::Mode;
using apertium::Pipeline;

// Without a pipeline every translation fails with the refusal.
class ApertiumSession final : public TranslatorSession {
public:
    explicit ApertiumSession(std::shared_ptr<Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}
    explicit ApertiumSession(TranslationFailure refusal) : refusal_(std::move(refusal)) {}
    ~ApertiumSession() override {
        if (pipeline_) pipeline_->shutdown();
    }

    Cancel translate(std::string text, Done done) override {
        if (refusal_) {
            done({}, refusal_);
            return [] {};
        }
        // Text that is not UTF-8 would make the first program stop halfway through it and answer
        // with what it read so far: refused before anything is sent, so the pipeline stays warm.
        if (!tavik_core::is_valid_utf8(text)) {
            done({}, apertium::failures::invalidText());
            return [] {};
        }
        return pipeline_->translate(apertium::neutralised(text), std::move(done));
    }

private:
    std::shared_ptr<Pipeline> pipeline_;
    std::optional<TranslationFailure> refusal_;
};

class ApertiumTranslator final : public SystemTranslator {
public:
    explicit ApertiumTranslator(ApertiumOptions options) : options_(std::move(options)) {}

    std::vector<std::string> supportedLanguages() const override {
        std::vector<std::string> languages = apertium::packagedLanguages();
        for (const Mode& mode : installedModes()) {
            for (const auto* side : {&mode.source, &mode.target}) {
                std::string language = apertium::languageOf(side->code);
                if (std::find(languages.begin(), languages.end(), language) == languages.end())
                    languages.push_back(std::move(language));
            }
        }
        return languages;
    }

    TranslationPairStatus status(std::string_view source, std::string_view target) const override {
        if (apertium::bestMode(installedModes(), source, target)) return TranslationPairStatus::installed;
        const auto from = apertium::localeParts(source);
        const auto to = apertium::localeParts(target);
        return apertium::packageFor(from.language, to.language) ? TranslationPairStatus::supported
                                                                 : TranslationPairStatus::unsupported;
    }

    TranslationConfiguration configuration(std::string_view source, std::string_view target) const override {
        const auto from = apertium::localeParts(source);
        const auto to = apertium::localeParts(target);
        return TranslationConfiguration{std::string(source), std::string(target),
                                        apertium::packageFor(from.language, to.language)};
    }

    std::shared_ptr<TranslatorSession> makeSession(std::string_view source, std::string_view target) override {
        // Only a mode read from the installed list ever reaches the command line.
        auto mode = apertium::bestMode(installedModes(), source, target);
        if (!mode) return nullptr;
        const std::string file = mode->name + ".mode";
        std::string unreadable;
        const std::optional<std::string> text = readModeFile(modesDirectory() / file, unreadable);
        // The apertium command's "-u" leaves unknown words unmarked ("-n"); no tagger option is given.
        apertium::ModePipeline parsed = text ? apertium::parsePipeline(*text, "-n", "") : apertium::ModePipeline{{}, unreadable};
        if (parsed.refusal.empty() && parsed.stages.empty()) parsed.refusal = "it names no program";
        if (!parsed.refusal.empty()) return std::make_shared<ApertiumSession>(apertium::failures::modeRefused(file, parsed.refusal));
        const Pipeline::Limits limits{options_.maximumOutputBytes, options_.runDeadline};
        if (auto streaming = streamingPipeline(std::move(parsed.stages), limits)) return std::make_shared<ApertiumSession>(streaming);
        // The apertium command runs the mode file of the same folder, which passed the same check.
        return std::make_shared<ApertiumSession>(Pipeline::perSentence(
            {options_.executable, "-d", options_.dataDirectory, "-u", mode->name}, limits));
    }

private:
    std::filesystem::path modesDirectory() const { return std::filesystem::path(options_.dataDirectory) / "modes"; }

    // A mode file's text whatever its size up to a bound far past any real mode's; nullopt with
    // the reason when it cannot be read or is larger.
    static std::optional<std::string> readModeFile(const std::filesystem::path& path, std::string& refusal) {
        auto read = readBoundedFile(path, std::size_t{1} << 20);
        if (auto* text = std::get_if<std::string>(&read)) return std::move(*text);
        refusal = std::get<BoundedReadRefusal>(read).reason;
        return std::nullopt;
    }

    // The mode's programs, each with its option to flush at a NUL, kept running; nullptr when some
    // program has none, so the apertium command runs each sentence instead.
    std::shared_ptr<Pipeline> streamingPipeline(std::vector<std::vector<std::string>> programs,
                                                Pipeline::Limits limits) const {
        for (auto& argv : programs) {
            const auto flush = apertium::nullFlushOption(argv[0]);
            if (!flush) return nullptr;
            if (argv[0].find('/') == std::string::npos)
                argv[0] = (std::filesystem::path(options_.programDirectory) / argv[0]).string();
            else if (argv[0].front() != '/')
                return nullptr;
            if (std::find(argv.begin() + 1, argv.end(), *flush) == argv.end()) argv.insert(argv.begin() + 1, std::string(*flush));
        }
        return Pipeline::streaming(std::move(programs), limits);
    }

    std::vector<Mode> installedModes() const {
        std::vector<Mode> modes;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(modesDirectory(), error)) {
            const auto& path = entry.path();
            if (path.extension() != ".mode") continue;
            if (auto mode = apertium::parseMode(path.stem().string())) modes.push_back(std::move(*mode));
        }
        std::sort(modes.begin(), modes.end(), [](const Mode& a, const Mode& b) { return a.name < b.name; });
        return modes;
    }

    ApertiumOptions options_;
};

} // namespace

std::shared_ptr<SystemTranslator> makeApertiumTranslator(ApertiumOptions options) {
    return std::make_shared<ApertiumTranslator>(std::move(options));
}

} // namespace tavik::platform
