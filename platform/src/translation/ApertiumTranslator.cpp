#include "files/BoundedFile.h"
#include "translation/ApertiumModes.h"
#include "translation/ApertiumPipeline.h"
#include "translation/ApertiumProcess.h"
#include "translation/ApertiumStream.h"
#include "translation/SystemTranslator.h"

#include <sys/stat.h>
#include <unistd.h>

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
        if (!text) return std::make_shared<ApertiumSession>(apertium::failures::modeUnreadable(file, unreadable));
        // Unknown words are left unmarked ("-n", as the apertium command's "-u"); no tagger option is given.
        apertium::ModePipeline parsed = apertium::parsePipeline(*text, "-n", "");
        if (parsed.refusal.empty() && parsed.stages.empty()) parsed.refusal = "it names no program";
        if (!parsed.refusal.empty()) return std::make_shared<ApertiumSession>(apertium::failures::modeRefused(file, parsed.refusal));
        // Every program is found before any runs: a pair with one missing runs none.
        for (auto& argv : parsed.stages) {
            std::string why;
            auto found = executable(argv[0], why);
            if (!found) return std::make_shared<ApertiumSession>(apertium::failures::programMissing(file, argv[0], why));
            argv[0] = std::move(*found);
        }
        const Pipeline::Limits limits{options_.maximumOutputBytes, options_.runDeadline};
        if (auto streaming = streamingPipeline(parsed.stages, limits)) return std::make_shared<ApertiumSession>(streaming);
        return std::make_shared<ApertiumSession>(Pipeline::perSentence(std::move(parsed.stages), limits));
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

    static bool isExecutableFile(const std::string& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
    }

    // The executable file a mode's program names: an absolute path as it is, a name alone in the
    // first program folder that has it; nullopt with the reason otherwise. A relative path would be
    // taken from whatever folder this process runs in.
    std::optional<std::string> executable(const std::string& program, std::string& why) const {
        if (program.find('/') != std::string::npos) {
            if (program.front() != '/') {
                why = "is named by a relative path";
                return std::nullopt;
            }
            if (isExecutableFile(program)) return program;
            why = "is not an executable file";
            return std::nullopt;
        }
        std::string folders;
        for (const std::string& folder : options_.programDirectories) {
            const std::string path = (std::filesystem::path(folder) / program).string();
            if (isExecutableFile(path)) return path;
            folders += (folders.empty() ? "" : ", ") + folder;
        }
        why = "is not an executable file in " + (folders.empty() ? std::string("any program folder") : folders);
        return std::nullopt;
    }

    // The mode's programs, each with its option to flush at a NUL, kept running; nullptr when some
    // program has none, so that each sentence runs the programs once instead.
    static std::shared_ptr<Pipeline> streamingPipeline(std::vector<std::vector<std::string>> programs, Pipeline::Limits limits) {
        for (auto& argv : programs) {
            const auto flush = apertium::nullFlushOption(argv[0]);
            if (!flush) return nullptr;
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
