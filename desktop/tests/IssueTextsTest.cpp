// Every reason the code base raises has a sentence of its own in both interface languages: the test
// reads the sources for the reasons they raise, so a new reason without a text fails here.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "model/DesktopIssue.hpp"

using namespace TavikDesktop;

namespace {

namespace fs = std::filesystem;

// Reasons that never reach a person: broken internal contracts (a second consumer, a closed
// mailbox), cancellations, the speech probe tool's own verdicts, and log-only renewal reasons. Should
// one ever be shown, "Something went wrong (code)" with the code is the right thing to report.
const std::set<std::string> internalReasons = {
    // broken contracts between the system's own parts
    "abi_response", "abi_version", "backpressure", "busy", "capture_lifecycle", "closed", "closing",
    "converter_closed", "invalid_effect", "invalid_snapshot_cursor", "journal_phase", "language_selection_input",
    "multiple_consumers", "multiple_producers", "overlapping_asr", "speech_lifecycle", "translation_input",
    "translation_text_invalid",
    // cancellations, never shown
    "cancelled", "start_cancelled", "translation_cancelled",
    // the speech probe tool's verdicts and the cloud session's log-only renewal reasons
    "verification_input", "verification_results", "verification_timeout", "key_expiry", "session_limit",
    // has its own generic sentence
    "generic",
};

std::string contents(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The reasons the sources raise: the codes of ServiceError (both arms of a chosen code), the reasons
// given to it as std::string, issues made directly, reasons chosen into a variable, the platform's
// translation failures (also made through its `failure` helper).
std::set<std::string> raisedReasons() {
    struct Pattern {
        std::string_view start; // where a match can begin; std::regex is slow over whole files
        std::regex regex;
    };
    static const Pattern patterns[] = {
        {"ServiceError(", std::regex(R"re(ServiceError\(\s*(?:[^",()]*\?\s*)?"([a-z_.]+)"(?:\s*:\s*"([a-z_.]+)")?)re")},
        {"ServiceError(", std::regex(R"re(ServiceError\([^;]*?std::string\("([a-z_.]+)"\))re")},
        {"DesktopIssue{", std::regex(R"re(DesktopIssue\{"([a-z_.]+)")re")},
        {"reason = ", std::regex(R"re(reason = "([a-z_.]+)")re")},
        {"TranslationFailure{", std::regex(R"re(TranslationFailure\{"([a-z_.]+)")re")},
        {"failure(\"", std::regex(R"re(failure\("(translation_[a-z_]+)")re")},
    };
    std::set<std::string> reasons;
    for (const char* folder : {"services/src", "session/src", "desktop/src", "desktop/widgets",
                               "desktop/shell", "on-device/src", "recognizer/src", "platform/src"}) {
        const fs::path root = fs::path(TAVIK_SOURCE_DIR) / folder;
        if (!fs::exists(root)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const auto extension = entry.path().extension();
            if (extension != ".cpp" && extension != ".hpp" && extension != ".h") continue;
            const std::string text = contents(entry.path());
            for (const auto& pattern : patterns) {
                for (auto at = text.find(pattern.start); at != std::string::npos; at = text.find(pattern.start, at + 1)) {
                    const auto begin = text.begin() + static_cast<std::ptrdiff_t>(at);
                    const auto end = text.begin() + static_cast<std::ptrdiff_t>(std::min(text.size(), at + 800));
                    std::smatch match;
                    if (!std::regex_search(begin, end, match, pattern.regex, std::regex_constants::match_continuous)) continue;
                    for (std::size_t group = 1; group < match.size(); ++group)
                        if (match[group].matched) reasons.insert(match[group].str());
                }
            }
        }
    }
    return reasons;
}

// Values for every argument any reason takes; a reason ignores the ones it does not name.
const std::map<std::string, std::string> everyArgument = {
    {"language", "zh-CN"}, {"source", "en-US"},   {"target", "es-ES"},      {"languages", "French"},
    {"model", "tiny"},     {"status", "503"},     {"seconds", "2"},         {"backend", "soniox"},
    {"detail", "detail"},  {"file", "/tmp/a.wav"}, {"package", "apertium-eng-spa"}, {"path", "/usr/share/applications"},
    {"program", "pavucontrol"}, {"programs", "gnome-control-center, pavucontrol"}, {"title", "Nemotron"},
    {"reason", "package-failed-to-configure"},
};

TEST(IssueTexts, EveryRaisedReasonHasItsOwnSentenceInBothLanguages) {
    const std::set<std::string> reasons = raisedReasons();
    // The scan still sees the sources: a few reasons known to be raised.
    for (const char* known : {"audio_file", "capture_overflow", "output_state_changed", "translation_package_required",
                              "soniox_unavailable", "speech_assets_missing", "translation_cancelled"})
        ASSERT_TRUE(reasons.contains(known)) << known;
    for (const auto& localization : {DesktopLocalization::english(), DesktopLocalization::simplifiedChinese()}) {
        const std::string generic = localizedText("error.generic", localization);
        for (const auto& reason : reasons) {
            if (internalReasons.contains(reason)) continue;
            SCOPED_TRACE(localization.identifier + " " + reason);
            const std::string message = DesktopIssue{reason, everyArgument}.message(localization);
            EXPECT_NE(message, generic);
            EXPECT_NE(message, localizedText("error.generic_code", {reason}, localization));
            EXPECT_EQ(message.find("%"), std::string::npos) << message;
        }
    }
}

TEST(IssueTexts, SentencesNameWhatFailedAndWhatToDo) {
    struct Case {
        DesktopIssue issue;
        std::vector<std::string> english;
        std::vector<std::string> chinese;
        std::vector<std::string> absent{}; // a library's own words, which only the log keeps
    };
    const Case cases[] = {
        {{"audio_file", {{"file", "/home/me/take.wav"}, {"detail", "Format not recognised"}}},
         {"/home/me/take.wav", "WAV or FLAC"},
         {"/home/me/take.wav", "WAV 或 FLAC"},
         {"Format not recognised"}},
        {{"translation_package_required", {{"package", "apertium-eng-spa"}, {"source", "en-US"}, {"target", "es-ES"}}},
         {"English", "Spanish", "sudo apt install apertium-eng-spa"},
         {"英语", "西班牙语", "sudo apt install apertium-eng-spa"}},
        {{"soniox_unavailable"},
         {"TAVIK_SONIOX_KEY_URL", "TAVIK_SONIOX_ORIGIN", "TAVIK_SONIOX_STREAM_URL"},
         {"TAVIK_SONIOX_KEY_URL", "TAVIK_SONIOX_ORIGIN", "TAVIK_SONIOX_STREAM_URL"}},
        {{"translation_program_stopped", {{"program", "apertium-tagger"}, {"detail", "what(): locale name not valid"}}},
         {"apertium-tagger", "what(): locale name not valid"},
         {"apertium-tagger", "what(): locale name not valid"}},
        {{"asr_prepare_timeout", {{"language", "en-US"}}}, {"English", "two minutes"}, {"英语", "两分钟"}},
        {{"model_load_running"}, {"earlier start", "has not ended", "Try again later"}, {"先前", "仍未结束", "稍后重试"}},
        {{"speech_assets_missing", {{"language", "zh-CN"}}},
         {"Mandarin", "no model", "nothing can be downloaded"},
         {"普通话", "没有", "无法下载"}},
        {{"configuration.engine_languages", {{"languages", "zh-CN, de-DE"}}}, {"Mandarin", "German"}, {"普通话", "德语"}},
        {{"speech_download_required", {{"language", "en-US"}}}, {"English", "not approved", "Start again"}, {"英语", "未获批准", "重新开始"}},
        {{"translation_download_required"}, {"not approved", "Start again", "turn translation off"}, {"未获批准", "重新开始", "关闭翻译"},
         {"could not install"}},
        // Each way an installation ends says what happened and what to do, for a pair and a speech model.
        {{"translation_package_not_found", {{"package", "apertium-eng-cat"}, {"source", "en-US"}, {"target", "ca"}}},
         {"apertium-eng-cat", "English", "Catalan", "not in this computer's package lists", "sudo apt update"},
         {"apertium-eng-cat", "英语", "加泰罗尼亚语", "不在本机的软件包列表中", "sudo apt update"}},
        {{"translation_install_failed", {{"package", "apertium-eng-cat"}, {"reason", "package-failed-to-configure"}}},
         {"could not install apertium-eng-cat", "package-failed-to-configure", "log"},
         {"无法安装 apertium-eng-cat", "package-failed-to-configure", "日志"},
         {"not approved"}},
        {{"translation_install_stopped", {{"package", "apertium-eng-cat"}}},
         {"apertium-eng-cat", "stopped, or did not answer in time"},
         {"apertium-eng-cat", "停止运行或未及时响应"}},
        {{"translation_install_unknown", {{"package", "apertium-eng-cat"}}},
         {"apertium-eng-cat", "cancelled", "may or may not be installed"},
         {"apertium-eng-cat", "已取消", "可能已安装，也可能未安装"}},
        {{"translation_pair_unusable", {{"package", "apertium-eng-cat"}, {"source", "en-US"}, {"target", "ca"}}},
         {"apertium-eng-cat is installed", "English", "Catalan", "sudo apt install --reinstall apertium-eng-cat"},
         {"apertium-eng-cat 已安装", "英语", "加泰罗尼亚语", "sudo apt install --reinstall apertium-eng-cat"}},
        {{"speech_package_not_found", {{"language", "en-US"}, {"package", "pocketsphinx-en-us"}}},
         {"pocketsphinx-en-us", "English", "not in this computer's package lists", "sudo apt update"},
         {"pocketsphinx-en-us", "英语", "不在本机的软件包列表中", "sudo apt update"}},
        {{"speech_install_failed", {{"language", "en-US"}, {"package", "pocketsphinx-en-us"}, {"reason", "no-network"}}},
         {"could not install pocketsphinx-en-us", "English", "no-network", "log"},
         {"无法安装", "pocketsphinx-en-us", "英语", "no-network", "日志"}},
        {{"speech_install_stopped", {{"language", "en-US"}, {"package", "pocketsphinx-en-us"}}},
         {"pocketsphinx-en-us", "English", "stopped, or did not answer in time"},
         {"pocketsphinx-en-us", "英语", "停止运行或未及时响应"}},
        {{"speech_install_unknown", {{"language", "en-US"}, {"package", "pocketsphinx-en-us"}}},
         {"pocketsphinx-en-us", "English", "cancelled", "may or may not be installed"},
         {"pocketsphinx-en-us", "英语", "已取消", "可能已安装，也可能未安装"}},
        {{"speech_model_unusable", {{"language", "en-US"}, {"package", "pocketsphinx-en-us"}}},
         {"pocketsphinx-en-us is installed", "English", "sudo apt install --reinstall pocketsphinx-en-us"},
         {"pocketsphinx-en-us 已安装", "英语", "sudo apt install --reinstall pocketsphinx-en-us"}},
        {{"translation_program_missing", {{"program", "lt-procx"}}},
         {"lt-procx", "not installed", "Reinstall"},
         {"lt-procx", "未安装", "重新安装"}},
        // A mode file that cannot be read is not told as one naming commands that are not run.
        {{"translation_mode_unreadable", {{"file", "eng-cat.mode"}, {"detail", "the file is a named pipe, not a regular file"}}},
         {"eng-cat.mode", "cannot be used: the file is a named pipe, not a regular file", "Reinstall"},
         {"eng-cat.mode", "无法使用：the file is a named pipe, not a regular file", "重新安装"},
         {"commands"}},
        {{"recogniser_model_missing", {{"model", "nemotron-3.5"}, {"title", "Nemotron 3.5 \u00B7 0.6B"}}},
         {"Nemotron 3.5 \u00B7 0.6B", "not installed", "models page", "tavik-models-page"},
         {"Nemotron 3.5 \u00B7 0.6B", "尚未安装", "模型页面", "tavik-models-page"}},
        {{"model_damaged", {{"model", "nemotron-3.5"}, {"title", "Nemotron 3.5 \u00B7 0.6B"}, {"file", "model.safetensors"}}},
         {"Nemotron 3.5 \u00B7 0.6B", "damaged", "model.safetensors", "models page", "tavik-models-page", "Show in Files",
          "delete that folder", "download the model again"},
         {"Nemotron 3.5 \u00B7 0.6B", "已损坏", "model.safetensors", "模型页面", "tavik-models-page", "在文件管理器中显示", "删除",
          "重新下载"}},
        // The system's own words for why stay as they are; the sentence around them is the interface's.
        {{"model_unreadable",
          {{"model", "nemotron-3.5"}, {"title", "Nemotron 3.5 \u00B7 0.6B"}, {"file", "config.json"}, {"detail", "Permission denied"}}},
         {"Nemotron 3.5 \u00B7 0.6B", "cannot be read", "config.json cannot be read (Permission denied)", "Let your user read",
          "delete that folder"},
         {"Nemotron 3.5 \u00B7 0.6B", "无法读取", "config.json 无法读取（Permission denied）", "读取该模型的文件", "删除"},
         {"damaged", "the file cannot be read"}},
        {{"vad_model_missing", {{"file", "silero_vad_v5.onnx"}}},
         {"voice-activity model silero_vad_v5.onnx", "missing", "scripts/setup", "TAVIK_VAD_MODEL"},
         {"语音活动检测模型 silero_vad_v5.onnx", "缺失", "scripts/setup", "TAVIK_VAD_MODEL"}},
        {{"vad_model_damaged", {{"file", "/tmp/vad.onnx"}}},
         {"voice-activity model /tmp/vad.onnx", "damaged", "scripts/setup", "TAVIK_VAD_MODEL"},
         {"语音活动检测模型 /tmp/vad.onnx", "已损坏", "scripts/setup", "TAVIK_VAD_MODEL"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.issue.reason);
        const std::string english = c.issue.message(DesktopLocalization::english());
        const std::string chinese = c.issue.message(DesktopLocalization::simplifiedChinese());
        for (const auto& part : c.english) EXPECT_NE(english.find(part), std::string::npos) << english << " lacks " << part;
        for (const auto& part : c.chinese) EXPECT_NE(chinese.find(part), std::string::npos) << chinese << " lacks " << part;
        for (const auto& part : c.absent)
            for (const auto& message : {english, chinese}) EXPECT_EQ(message.find(part), std::string::npos) << message;
    }
}

// A language has one name in one interface language: a message about recognising it names it as the
// recognition lists do, one about translating names it as the translation lists do.
TEST(IssueTexts, LanguagesAreNamedAsTheirListsNameThem) {
    struct Case {
        DesktopIssue issue;
        bool spoken;
    };
    const Case cases[] = {
        {{"unsupported_locale", {{"language", "zh-CN"}}}, true},
        {{"speech_assets_missing", {{"language", "zh-CN"}}}, true},
        {{"speech_download_required", {{"language", "zh-CN"}}}, true},
        {{"speech_package_not_found", {{"language", "zh-CN"}, {"package", "pocketsphinx-zh-cn"}}}, true},
        {{"speech_model_unusable", {{"language", "zh-CN"}, {"package", "pocketsphinx-zh-cn"}}}, true},
        {{"asr_prepare_timeout", {{"language", "zh-CN"}}}, true},
        {{"configuration.lid_language", {{"language", "zh-CN"}}}, true},
        {{"configuration.engine_languages", {{"languages", "zh-CN"}}}, true},
        {{"translation_unsupported", {{"source", "en-US"}, {"target", "zh-CN"}}}, false},
        {{"translation_assets_missing", {{"source", "en-US"}, {"target", "zh-CN"}}}, false},
        {{"translation_package_not_found", {{"source", "en-US"}, {"target", "zh-CN"}, {"package", "apertium-eng-zho"}}}, false},
        {{"translation_pair_unusable", {{"source", "en-US"}, {"target", "zh-CN"}, {"package", "apertium-eng-zho"}}}, false},
    };
    for (const auto& localization : {DesktopLocalization::english(), DesktopLocalization::simplifiedChinese()}) {
        const std::string listed = languageDisplayName("zh-CN", false, localization);
        const std::string written = languageDisplayName("zh-CN", true, localization);
        for (const auto& c : cases) {
            SCOPED_TRACE(localization.identifier + " " + c.issue.reason);
            const std::string message = c.issue.message(localization);
            EXPECT_NE(message.find(c.spoken ? listed : written), std::string::npos) << message;
            EXPECT_EQ(message.find(c.spoken ? written : listed), std::string::npos) << message;
        }
    }
}

} // namespace
