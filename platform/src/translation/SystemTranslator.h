#pragma once

// The system translator: translates text between language pairs installed on the machine and
// says which pairs are installed, which could be installed, and which cannot be served. Locale
// texts are BCP 47 or POSIX identifiers ("en-US", "es_ES", "pt"). It never installs anything.
//
// Linux: apertium (ApertiumTranslator.cpp). Tests: FakeSystemTranslator.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::platform {

enum class TranslationPairStatus { installed, supported, unsupported };

// "installed", "supported" or "unsupported": the status as the translator names it.
std::string_view rawValue(TranslationPairStatus status) noexcept;

// Why a translation failed: a stable snake_case code, an English sentence, and the named values a
// person's sentence for the code shows ("program", "detail").
struct TranslationFailure {
    std::string code;
    std::string message;
    std::map<std::string, std::string> arguments = {};
};

// What installing a pair needs: the pair's languages and, when known, the package that provides it.
struct TranslationConfiguration {
    std::string source;
    std::string target;
    std::optional<std::string> package;
};

// Translates for one language pair.
class TranslatorSession {
public:
    // Runs once per translation, on any thread (possibly inside translate()): the translated text,
    // or a failure.
    using Done = std::function<void(std::string text, std::optional<TranslationFailure> failure)>;
    // Stops one translation; its Done then reports the failure "translation_cancelled". Idempotent;
    // does nothing once the translation has finished.
    using Cancel = std::function<void()>;

    virtual ~TranslatorSession() = default;
    virtual Cancel translate(std::string text, Done done) = 0;
};

class SystemTranslator {
public:
    virtual ~SystemTranslator() = default;
    // Language identifiers of every language some installed or installable pair serves, unsorted.
    virtual std::vector<std::string> supportedLanguages() const = 0;
    virtual TranslationPairStatus status(std::string_view source, std::string_view target) const = 0;
    virtual TranslationConfiguration configuration(std::string_view source, std::string_view target) const = 0;
    // A session for an installed pair; nullptr when the pair is not installed.
    virtual std::shared_ptr<TranslatorSession> makeSession(std::string_view source, std::string_view target) = 0;
};

// The machine's translator (apertium). A session keeps one pipeline of its mode's programs running
// and feeds it one sentence at a time, each framed so that only its own answer is taken for it and
// ended by a NUL; a cancelled sentence leaves it running. A mode whose programs cannot all flush at
// a NUL runs its programs once per sentence instead, on the same worker. Either way the mode file is
// read as data and its programs run with argument vectors, never through a shell: each program is
// an executable file named by an absolute path or found by its name in the program folders (never
// the current folder), else the pair fails with "translation_program_missing" naming it before
// anything runs. Text that is not UTF-8 fails with "translation_text_invalid"; characters the
// programs would take for the end of their input (NUL, the noncharacters) are sent as spaces. Every
// program runs in the C.UTF-8 locale, whatever this process's locale settings. Destroying the
// session stops its pipeline and joins its worker.
struct ApertiumOptions {
    // Apertium's data: the modes are in its "modes" folder.
    std::string dataDirectory = "/usr/share/apertium";
    std::size_t maximumOutputBytes = 1 << 20;
    // A sentence that has not been answered by then is stopped, its whole process group with it.
    std::chrono::milliseconds runDeadline{10000};
    // Where the programs a mode file names by their name alone are looked for, in this order.
    std::vector<std::string> programDirectories = {"/usr/local/bin", "/usr/bin", "/bin"};
};
std::shared_ptr<SystemTranslator> makeApertiumTranslator(ApertiumOptions options = {});

} // namespace tavik::platform
