// The desktop and the models page, two processes over one settings folder: each keeps what the
// other saved, and each follows what the other saves. The desktop runs here; the page is the real
// tavik-models-page, offscreen.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "DesktopModelTestSupport.hpp"
#include "Records/Json.hpp"
#include "test_support/TemporaryFolder.hpp"
#include "tray/TrayEngineMenu.hpp"
#include "tray/TrayTranslationMenu.hpp"

extern char** environ;

namespace TavikDesktop {
namespace {

namespace fs = std::filesystem;
using tavik::test_support::readFile;
using Clock = std::chrono::steady_clock;

// Runs `program` with `arguments` and `environment` added to this process's, its output in files.
class PageProcess {
public:
    PageProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                const fs::path& output, const fs::path& errors) {
        std::vector<std::string> variables = environment;
        for (char** variable = environ; *variable; ++variable) variables.emplace_back(*variable);
        std::vector<char*> argv, envp;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        for (const auto& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&files, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
    }
    ~PageProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }
    // Asks it to quit (SIGTERM) and waits; its exit status, or -1.
    int quit() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

// Waits until `condition` holds, turning the model's main loop meanwhile; false once `limit` passed.
bool within(support::ModelFixture& f, std::chrono::milliseconds limit, const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        f.main->runUntilIdle();
        if (condition()) return true;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(SharedSettingsProcesses, TheDesktopAndTheModelsPageKeepAndFollowEachOthersChanges) {
    tavik::test_support::TemporaryFolder folder("tavik-shared-settings");
    const fs::path settings = folder.path() / "config" / "tavik", models = folder.path() / "models";
    fs::create_directories(settings);
    std::ofstream(settings / "models.hosting_address") << "http://127.0.0.1:9/"; // nothing is downloaded
    ASSERT_EQ(std::system((std::string(TAVIK_TINY_RECOGNIZER) + " " + models.string() + " >/dev/null").c_str()), 0);

    support::ModelFixture f;
    auto store = std::make_shared<tavik::platform::FileSettingsStore>(settings.string());
    f.settings = store;
    ASSERT_TRUE(PreferencesDocument(*store, AppPreferences::defaults(models.string()), {}).save(AppPreferences::defaults(models.string())));
    auto model = f.make();
    model->refreshLanguageSupport();
    ASSERT_TRUE(within(f, std::chrono::seconds(10), [&] { return !model->supportedSpeechLocales().empty(); }));
    const auto english = DesktopLocalization::english();
    const auto engineRow = [&] { return engineRowValue(model->preferences().configuration.backend, true, english); };
    ASSERT_EQ(engineRow(), "On-device (PocketSphinx)");
    const auto stored = [&] {
        tavik::platform::FileSettingsStore reader(settings.string());
        return readPreferences(TavikServices::JSON::parse(*reader.data(preferencesKey)), AppPreferences::defaults(""));
    };

    // The page opens on the neural model and presses its "Use".
    const fs::path output = folder.path() / "page.out", errors = folder.path() / "page.err";
    const fs::path home = folder.path() / "home";
    PageProcess page({TAVIK_MODELS_PAGE, "--root", (folder.path() / "root").string(), "--settings", settings.string(),
                      "--language", "en", "--use", "nemotron-3.5", "--print"},
                     {"QT_QPA_PLATFORM=offscreen", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (folder.path() / "config").string(),
                      "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CACHE_HOME=" + (home / "cache").string()},
                     output, errors);
    ASSERT_TRUE(page.started());
    ASSERT_TRUE(within(f, std::chrono::seconds(30), [&] { return stored().configuration.backend == TavikServices::RecognitionBackend::onDevice; }))
        << readFile(errors);
    EXPECT_TRUE(within(f, std::chrono::seconds(1), [&] { return engineRow() == "On-device neural model (Nemotron)"; }))
        << "the status menu still shows " << engineRow();

    // Captions → Original Only in the status menu keeps the page's choice; the open page follows.
    selectCaptionMode(*model, "original");
    EXPECT_EQ(stored().configuration.backend, TavikServices::RecognitionBackend::onDevice);
    EXPECT_EQ(stored().appearance.mode, "original");
    const std::string followed = "were changed by another program; following them";
    EXPECT_TRUE(within(f, std::chrono::seconds(10), [&] { return count(readFile(errors), followed) == 1; })) << readFile(errors);

    // PocketSphinx again in the status menu: the page no longer shows the model in use.
    selectEngine(*model, TavikServices::RecognitionBackend::system, [] {});
    EXPECT_EQ(stored().configuration.backend, TavikServices::RecognitionBackend::system);
    EXPECT_EQ(stored().appearance.mode, "original");
    EXPECT_TRUE(within(f, std::chrono::seconds(10), [&] { return count(readFile(errors), followed) == 2; })) << readFile(errors);
    EXPECT_EQ(page.quit(), 0);
    const std::string shown = readFile(output);
    EXPECT_EQ(shown.find("This model is in use by the current settings."), std::string::npos) << shown;
    EXPECT_NE(shown.find("[Use]"), std::string::npos) << shown;
}

} // namespace
} // namespace TavikDesktop
