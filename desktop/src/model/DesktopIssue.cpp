/*
 * Turns a caught error into a reason code with named arguments, and later turns that pair into a
 * sentence in the interface language. The two steps are separate, so a stored issue can be worded
 * again after the language changes. Wording looks for a text under "error." plus the reason, takes
 * the argument order from a fixed table, and replaces language codes with display names. If the
 * text or a needed argument is missing, a generic sentence is used instead.
 */
#include "model/DesktopIssue.hpp"

#include <algorithm>
#include <vector>

#include "Foundation/ServiceError.hpp"

namespace TavikDesktop {
namespace {

using TavikServices::ServiceError;

// The argument names of the reasons whose texts take arguments, in format order.
const std::map<std::string, std::vector<std::string>, std::less<>>& argumentNames() {
    // The order inside each list matters, because message() fills the text by position. The
    // issue's own argument map is sorted by name, so for "model_damaged" it would give the file
    // before the title, while the text takes the title first. A reason whose text takes arguments
    // needs an entry here, or message() formats it with no values.
    static const std::map<std::string, std::vector<std::string>, std::less<>> names = {
        {"configuration.engine_languages", {"languages"}},
        {"model_unknown", {"model"}},
        {"recogniser_model_missing", {"title"}},
        {"model_damaged", {"title", "file"}},
        {"model_unreadable", {"title", "file", "detail"}},
        {"vad_model_missing", {"file"}},
        {"vad_model_damaged", {"file"}},
        {"unsupported_locale", {"language"}},
        {"speech_assets_missing", {"language"}},
        {"speech_download_required", {"language"}},
        {"speech_package_not_found", {"language", "package"}},
        {"speech_install_failed", {"language", "package", "reason"}},
        {"speech_install_stopped", {"language", "package"}},
        {"speech_install_unknown", {"language", "package"}},
        {"speech_model_unusable", {"language", "package"}},
        {"asr_prepare_timeout", {"language"}},
        {"configuration.lid_language", {"language"}},
        {"translation_assets_missing", {"source", "target"}},
        {"translation_unsupported", {"source", "target"}},
        {"google_http", {"status"}},
        {"preferences_save", {"path"}},
        {"preferences_locked", {"path"}},
        {"preferences_unreadable", {"path", "copy"}},
        {"reveal_app", {"path"}},
        {"sound_settings_missing", {"programs"}},
        {"sound_settings_start", {"program", "detail"}},
        {"soniox_audio_skipped", {"seconds"}},
        {"backend_unavailable", {"backend"}},
        {"configuration.model_languages", {"detail"}},
        {"audio_file", {"file"}}, // the library's own words stay in the log
        {"translation_package_required", {"source", "target", "package"}},
        {"translation_package_not_found", {"source", "target", "package"}},
        {"translation_install_failed", {"package", "reason"}},
        {"translation_install_stopped", {"package"}},
        {"translation_install_unknown", {"package"}},
        {"translation_pair_unusable", {"source", "target", "package"}},
        {"translation_program_missing", {"program"}},
        {"translation_mode_unreadable", {"file", "detail"}},
        {"translation_program_stopped", {"program", "detail"}},
    };
    return names;
}

// An argument that names a language: a recognition language by its spoken name (Mandarin, as the
// recognition lists name it), a translation's source and target by their written names.
enum class LanguageForm { none, spoken, written, spokenList };

// The decision rests on the argument's name alone, whatever the reason is. A new argument called
// "source" or "target" is therefore treated as a language code, and one under an unlisted name is
// shown as it stands.
LanguageForm languageForm(std::string_view argument) {
    if (argument == "language") return LanguageForm::spoken;
    if (argument == "languages") return LanguageForm::spokenList;
    if (argument == "source" || argument == "target") return LanguageForm::written;
    return LanguageForm::none;
}

// "zh-CN, de-DE" → the codes.
std::vector<std::string> listedCodes(const std::string& joined) {
    std::vector<std::string> codes;
    std::size_t start = 0;
    while (start <= joined.size()) {
        // Without a further comma, find gives npos, which min turns into the end of the string.
        // For "zh-CN, de-DE" (12 characters) the first comma is at 5 and gives "zh-CN". The search
        // goes on from 6, takes " de-DE" up to 12 and drops the leading space; start becomes 13
        // and the loop ends.
        const std::size_t comma = std::min(joined.find(',', start), joined.size());
        std::string code = joined.substr(start, comma - start);
        while (!code.empty() && code.front() == ' ') code.erase(code.begin());
        // Empty pieces, from an empty string or a doubled comma, are dropped.
        if (!code.empty()) codes.push_back(std::move(code));
        start = comma + 1;
    }
    return codes;
}

// These reasons share one text, "error.bundled_models", so message() tests for them before it
// looks up a text of their own.
bool isShippedModelReason(std::string_view reason) {
    return reason == "model_missing" || reason == "model_incomplete" || reason == "model_revision" || reason == "model_directory";
}

} // namespace

DesktopIssue DesktopIssue::from(const std::exception& error) {
    // The pointer form of dynamic_cast gives null for any other exception type instead of
    // throwing.
    if (const auto* service = dynamic_cast<const ServiceError*>(&error)) {
        return DesktopIssue{service->reason().value_or(service->code()), service->arguments().value_or(ServiceError::Arguments{}),
                            service->description()};
    }
    return DesktopIssue{"generic", {}, std::string(error.what())};
}

// The pointer must hold an exception, since rethrowing a null one is undefined. Catching by
// reference keeps the dynamic type, so the other overload can still recognise a ServiceError.
DesktopIssue DesktopIssue::from(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return from(e);
    } catch (...) {
        return DesktopIssue{"generic", {}, "unknown error"};
    }
}

std::string DesktopIssue::message(const DesktopLocalization& localization) const {
    if (isShippedModelReason(reason)) return localizedText("error.bundled_models", localization);
    const std::string key = "error." + reason;
    if (!hasLocalizedText(key, localization)) {
        // The reason itself may be shown to the user here, so it passes through safeDiagnosticCode
        // first. A result of "unknown" or "generic" would tell the reader nothing, and the
        // sentence without a code is used.
        std::string code = ServiceError::safeDiagnosticCode(reason);
        if (code == "unknown" || code == "generic") return localizedText("error.generic", localization);
        return localizedText("error.generic_code", {code}, localization);
    }
    std::vector<std::string> values;
    // A reason that is not in the table keeps an empty value list, and its text is formatted as it
    // is. Arguments the table does not name are ignored.
    auto names = argumentNames().find(reason);
    if (names != argumentNames().end()) {
        for (const auto& name : names->second) {
            auto it = arguments.find(name);
            if (it == arguments.end()) return localizedText("error.generic", localization);
            switch (languageForm(name)) {
            case LanguageForm::spoken: values.push_back(languageDisplayName(it->second, false, localization)); break;
            case LanguageForm::written: values.push_back(languageDisplayName(it->second, true, localization)); break;
            case LanguageForm::spokenList: values.push_back(languageListDisplayName(listedCodes(it->second), localization)); break;
            case LanguageForm::none: values.push_back(it->second); break;
            }
        }
    }
    return formattedText(key, values, localization);
}

bool savingFailed(const std::optional<DesktopIssue>& storageIssue) noexcept {
    // Only these two reasons mean unsaved changes. Other storage issues, such as
    // "preferences_unreadable", give false, and so does having no issue.
    return storageIssue && (storageIssue->reason == "preferences_save" || storageIssue->reason == "preferences_locked");
}

} // namespace TavikDesktop
