#include "translation/ApertiumModes.h"
#include "translation/FakeSystemTranslator.h"
#include "translation/SystemTranslator.h"
#include "test_support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace tavik::platform;
namespace ap = tavik::platform::apertium;

namespace {

// Waits for one Done callback, from whatever thread it comes.
struct Waiter {
    std::mutex mutex;
    std::condition_variable signal;
    bool done = false;
    std::string text;
    std::optional<TranslationFailure> failure;

    TranslatorSession::Done callback() {
        return [this](std::string t, std::optional<TranslationFailure> f) {
            std::lock_guard lock(mutex);
            text = std::move(t);
            failure = std::move(f);
            done = true;
            signal.notify_all();
        };
    }
    bool wait() {
        std::unique_lock lock(mutex);
        return signal.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    }
};

// A modes directory holding the given mode names (empty files: only their names are read).
struct ModesDirectory {
    tavik::test_support::TemporaryFolder folder{"tavik-modes"};
    std::filesystem::path path = folder.path();
    explicit ModesDirectory(const std::vector<std::string>& names) {
        for (const auto& name : names) std::ofstream(path / name) << "";
    }
};


// Process groups of this process's children that are still running, read from /proc.
std::set<pid_t> childGroups() {
    std::set<pid_t> groups;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = tavik::test_support::readFile(entry.path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0, group = 0;
        fields >> state >> parent >> group;
        if (parent == ::getpid() && state != 'Z') groups.insert(group);
    }
    return groups;
}

Waiter& translateWith(TranslatorSession& session, const std::string& text, Waiter& waiter) {
    session.translate(text, waiter.callback());
    EXPECT_TRUE(waiter.wait());
    return waiter;
}

// A stand-in for an installed pair whose programs are small scripts: "lt-proc" echoes each
// NUL-ended sentence and records its arguments and process group; "apertium-pretransfer" echoes
// too, but stops answering while the file "hang" exists and exits with status 3 when it finds "die".
struct FakePair {
    tavik::test_support::TemporaryFolder folder{"tavik-fake-pair"};
    explicit FakePair(const std::string& mode = "lt-proc 'x.bin' | apertium-pretransfer\n") {
        std::filesystem::create_directories(folder.path() / "modes");
        std::ofstream(folder.path() / "modes" / "eng-spa.mode") << mode;
        const std::string dir = folder.path().string();
        script("lt-proc", "echo \"$*\" > '" + dir + "/args'\nread -r -a stat < /proc/$$/stat\necho \"${stat[4]}\" >> '" + dir +
                              "/groups'\nwhile IFS= read -r -d '' s; do printf '%s\\0' \"$s\"; done\n");
        script("apertium-pretransfer", "while IFS= read -r -d '' s; do\n  if [ -e '" + dir + "/hang' ]; then rm '" + dir +
                                           "/hang'; sleep 120; fi\n  if [ -e '" + dir + "/die' ]; then rm '" + dir +
                                           "/die'; exit 3; fi\n  printf '%s\\0' \"$s\"\ndone\n");
    }
    void script(const std::string& name, const std::string& body) {
        const auto path = folder.path() / name;
        std::ofstream(path) << "#!/bin/bash\n" << body;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    ApertiumOptions options() const {
        ApertiumOptions options{"/nonexistent/apertium", (folder.path() / "modes").string(), 1 << 20};
        options.programDirectory = folder.path().string();
        options.runDeadline = std::chrono::milliseconds(500);
        return options;
    }
    void touch(const std::string& name) const { std::ofstream(folder.path() / name) << ""; }
    std::string read(const std::string& name) const { return tavik::test_support::readFile(folder.path() / name); }
};

} // namespace

TEST(ApertiumModesTest, ParsesTranslationModesOnly) {
    struct Case {
        std::string name;
        std::optional<std::string> source, sourceVariant, target, targetVariant;
    };
    const std::vector<Case> cases = {
        {"eng-spa", "eng", "", "spa", ""},
        {"spa-eng_US", "spa", "", "eng", "US"},
        {"fr-es", "fr", "", "es", ""},
        {"eco-es-fr", std::nullopt, {}, {}, {}},
        {"eng", std::nullopt, {}, {}, {}},
        {"eng-spa_", std::nullopt, {}, {}, {}},
        {"eng-SPA", std::nullopt, {}, {}, {}},
        {"e-spa", std::nullopt, {}, {}, {}},
        {"eng-spa;rm", std::nullopt, {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto mode = ap::parseMode(c.name);
        ASSERT_EQ(mode.has_value(), c.source.has_value()) << c.name;
        if (!mode) continue;
        EXPECT_EQ(mode->source.code, *c.source);
        EXPECT_EQ(mode->source.variant, *c.sourceVariant);
        EXPECT_EQ(mode->target.code, *c.target);
        EXPECT_EQ(mode->target.variant, *c.targetVariant);
    }
}

TEST(ApertiumModesTest, LocalesPickTheBestInstalledMode) {
    std::vector<ap::Mode> modes;
    for (const char* name : {"eng-spa", "spa-eng", "spa-eng_US", "fr-es", "cat-spa_valencia"}) modes.push_back(*ap::parseMode(name));
    struct Case {
        std::string source, target;
        std::optional<std::string> mode;
    };
    const std::vector<Case> cases = {
        {"en-US", "es-ES", "eng-spa"},   {"en_GB", "es", "eng-spa"},       {"es-ES", "en-US", "spa-eng_US"},
        {"es", "en-GB", "spa-eng"},      {"fr-FR", "es-MX", "fr-es"},      {"es", "fr", std::nullopt},
        {"", "es", std::nullopt},        {"ca", "es", "cat-spa_valencia"}, {"eng", "spa", "eng-spa"},
    };
    for (const auto& c : cases) {
        auto mode = ap::bestMode(modes, c.source, c.target);
        EXPECT_EQ(mode ? std::optional<std::string>(mode->name) : std::nullopt, c.mode) << c.source << " " << c.target;
    }
}

TEST(ApertiumModesTest, PackagesDecideWhatIsSupported) {
    EXPECT_EQ(ap::packageFor("en", "es"), "apertium-eng-spa");
    EXPECT_EQ(ap::packageFor("es", "en"), "apertium-eng-spa");
    EXPECT_EQ(ap::packageFor("nn", "nb"), "apertium-nno-nob");
    EXPECT_FALSE(ap::packageFor("en", "ja"));
    const auto languages = ap::packagedLanguages();
    EXPECT_NE(std::find(languages.begin(), languages.end(), "es"), languages.end());
    EXPECT_EQ(std::find(languages.begin(), languages.end(), "spa"), languages.end());
}

TEST(ApertiumTranslatorTest, StatusFollowsInstalledModesAndPackages) {
    ModesDirectory modes({"eng-spa.mode", "README", "eco-es-fr.mode"});
    auto translator = makeApertiumTranslator(ApertiumOptions{"/usr/bin/apertium", modes.path.string(), 1 << 20});
    EXPECT_EQ(translator->status("en-US", "es-ES"), TranslationPairStatus::installed);
    EXPECT_EQ(translator->status("es-ES", "en-US"), TranslationPairStatus::supported);
    EXPECT_EQ(translator->status("en-US", "ja-JP"), TranslationPairStatus::unsupported);
    EXPECT_EQ(translator->configuration("es", "en").package, "apertium-eng-spa");
    EXPECT_FALSE(translator->makeSession("es", "en"));
    EXPECT_TRUE(translator->makeSession("en", "es"));

    auto missing = makeApertiumTranslator(ApertiumOptions{"/usr/bin/apertium", (modes.path / "none").string(), 1 << 20});
    EXPECT_EQ(missing->status("en", "es"), TranslationPairStatus::supported);
}

TEST(ApertiumTranslatorTest, TranslatesWithTheInstalledEnglishSpanishPair) {
    auto translator = makeApertiumTranslator();
    ASSERT_EQ(translator->status("en-US", "es-ES"), TranslationPairStatus::installed)
        << "scripts/setup installs apertium-eng-spa";
    auto session = translator->makeSession("en-US", "es-ES");
    ASSERT_TRUE(session);
    Waiter waiter;
    session->translate("Good morning. How are you?", waiter.callback());
    ASSERT_TRUE(waiter.wait());
    ASSERT_FALSE(waiter.failure) << waiter.failure->code;
    EXPECT_NE(waiter.text.find("Buenos d\xC3\xAD" "as"), std::string::npos) << waiter.text;
}

TEST(ApertiumTranslatorTest, DroppedWordsLeaveNoDoubleSpaces) {
    // Spanish drops the subject pronoun "it"; the translator's gap and final line break are tidied.
    auto session = makeApertiumTranslator()->makeSession("en-US", "es-ES");
    ASSERT_TRUE(session);
    Waiter waiter;
    session->translate("are the it is a short", waiter.callback());
    ASSERT_TRUE(waiter.wait());
    ASSERT_FALSE(waiter.failure) << waiter.failure->code;
    EXPECT_EQ(waiter.text, "Es el es a escaso");
}

TEST(ApertiumTranslatorTest, FailuresOfTheProcessAreReported) {
    ModesDirectory modes({"eng-spa.mode"});
    struct Case {
        std::string executable;
        std::size_t limit;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"/nonexistent/apertium", 1 << 20, "translation_process"},
        {"/bin/false", 1 << 20, "translation_process"},
        {"/usr/bin/apertium", 4, "translation_output"}, // the mode file is empty: the real modes are used
    };
    for (const auto& c : cases) {
        auto translator = makeApertiumTranslator(ApertiumOptions{c.executable, c.limit == 4 ? "/usr/share/apertium/modes" : modes.path.string(), c.limit});
        auto session = translator->makeSession("en", "es");
        ASSERT_TRUE(session) << c.executable;
        Waiter waiter;
        session->translate("Good morning, my friends. How are you today?", waiter.callback());
        ASSERT_TRUE(waiter.wait());
        ASSERT_TRUE(waiter.failure) << c.executable;
        EXPECT_EQ(waiter.failure->code, c.code) << c.executable;
    }
}

TEST(ApertiumTranslatorTest, CancelStopsTheWholeRunningPipeline) {
    ModesDirectory modes({"eng-spa.mode"});
    // Stands in for a translator pipeline that never answers: the shell's child keeps the output
    // open, so only stopping the whole process group ends the run.
    const std::filesystem::path started = modes.path / "started";
    const std::filesystem::path script = modes.path / "stall";
    std::ofstream(script) << "#!/bin/sh\ntouch '" << started.string() << "'\nsleep 60\necho late\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto translator = makeApertiumTranslator(ApertiumOptions{script.string(), modes.path.string(), 1 << 20});
    auto session = translator->makeSession("en", "es");
    Waiter waiter;
    auto cancel = session->translate("Hello", waiter.callback());
    for (int i = 0; i < 1000 && !std::filesystem::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(started));
    cancel();
    ASSERT_TRUE(waiter.wait());
    ASSERT_TRUE(waiter.failure);
    EXPECT_EQ(waiter.failure->code, "translation_cancelled");
    cancel(); // idempotent after the end
}

TEST(ApertiumTranslatorTest, ARunPastItsDeadlineIsStoppedWithItsWholePipeline) {
    ModesDirectory modes({"eng-spa.mode"});
    // A pipeline that never answers: the shell's child keeps the output open, so only stopping the
    // whole process group ends the run.
    const std::filesystem::path script = modes.path / "stall";
    std::ofstream(script) << "#!/bin/sh\nsleep 120\necho late\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ApertiumOptions options{script.string(), modes.path.string(), 1 << 20};
    options.runDeadline = std::chrono::milliseconds(300);
    auto session = makeApertiumTranslator(options)->makeSession("en", "es");
    Waiter waiter;
    session->translate("Hello", waiter.callback());
    ASSERT_TRUE(waiter.wait()) << "the run had no deadline";
    ASSERT_TRUE(waiter.failure);
    EXPECT_EQ(waiter.failure->code, "translation_timeout");
}

TEST(ApertiumModesTest, ModeFilesAreReadAsDataNeverAsShell) {
    using Stages = std::vector<std::vector<std::string>>;
    struct Case {
        std::string text;
        Stages stages;       // empty: refused
        std::string refusal; // part of the reason
    };
    const std::vector<Case> cases = {
        {"lt-proc '/usr/share/a b/x.bin' | apertium-tagger -g $2 'p.prob' | lt-proc $1 \"g.bin\"\n",
         {{"lt-proc", "/usr/share/a b/x.bin"}, {"apertium-tagger", "-g", "p.prob"}, {"lt-proc", "-n", "g.bin"}}, ""},
        {"lt-proc --opt='x y'z ''", {{"lt-proc", "--opt=x yz", ""}}, ""},
        {"", {}, ""},
        {"lt-proc x.bin; touch f", {}, "';'"},
        {"lt-proc x.bin && touch f", {}, "'&'"},
        {"lt-proc x.bin > f", {}, "'>'"},
        {"lt-proc < f", {}, "'<'"},
        {"lt-proc $(touch f)", {}, "'$'"},
        {"lt-proc `touch f`", {}, "'`'"},
        {"lt-proc $HOME/x.bin", {}, "'$'"},
        {"lt-proc $3", {}, "'$'"},
        {"lt-proc \"$HOME\"", {}, "double quotes"},
        {"lt-proc x\\ y", {}, "'\\'"},
        {"lt-proc *.bin", {}, "'*'"},
        {"lt-proc ~/x.bin", {}, "'~'"},
        {"lt-proc x.bin\ntouch f", {}, "'\\n'"},
        {"lt-proc x.bin || touch f", {}, "empty command"},
        {"lt-proc x.bin | | lt-proc", {}, "empty command"},
        {"lt-proc x.bin |", {}, "empty command"},
        {"lt-proc 'x.bin", {}, "unterminated quote"},
        {"lt-proc x.bin # note", {}, "'#'"},
    };
    for (const auto& c : cases) {
        const auto parsed = ap::parsePipeline(c.text, "-n", "");
        EXPECT_EQ(parsed.stages, c.stages) << c.text;
        if (c.refusal.empty()) EXPECT_EQ(parsed.refusal, "") << c.text;
        else EXPECT_NE(parsed.refusal.find(c.refusal), std::string::npos) << c.text << ": " << parsed.refusal;
    }
}

TEST(ApertiumTranslatorTest, OnePipelineTranslatesEverySentenceLikeTheApertiumCommand) {
    const std::vector<std::string> sentences = {"Good morning. How are you?", "are the it is a short",
                                                "The [red] car costs $5 ^ten/twenty^ <b> @home {x} ~y \\z.",
                                                "", "She reads a book\nevery day."};
    // An empty mode file makes the session run the apertium command (with the real modes) per sentence.
    ModesDirectory empty({"eng-spa.mode"});
    auto perSentence = makeApertiumTranslator(ApertiumOptions{"/usr/bin/apertium", empty.path.string(), 1 << 20})->makeSession("en", "es");
    auto translator = makeApertiumTranslator();
    ASSERT_EQ(translator->status("en-US", "es-ES"), TranslationPairStatus::installed) << "scripts/setup installs apertium-eng-spa";
    ASSERT_TRUE(childGroups().empty());
    auto session = translator->makeSession("en-US", "es-ES");
    std::set<pid_t> groups;
    for (const auto& sentence : sentences) {
        Waiter expected, actual;
        translateWith(*perSentence, sentence, expected);
        translateWith(*session, sentence, actual);
        ASSERT_FALSE(actual.failure) << sentence << ": " << actual.failure->message;
        EXPECT_EQ(actual.text, expected.text) << sentence;
        const auto running = childGroups();
        EXPECT_EQ(running.size(), 1u) << "the pipeline stays running between sentences";
        groups.insert(running.begin(), running.end());
    }
    EXPECT_EQ(groups.size(), 1u) << "one pipeline served every sentence";
    session.reset();
    EXPECT_TRUE(childGroups().empty()) << "the pipeline stopped with its session";
    for (pid_t group : groups) EXPECT_NE(::kill(-group, 0), 0);
}

TEST(ApertiumTranslatorTest, AFailedRunStopsThePipelineAndTheNextStartsAFreshOne) {
    struct Case {
        std::string trouble; // file that makes the second program misbehave
        bool cancel;         // cancelled once the program holds the sentence
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"hang", false, "translation_timeout", "did not answer in time"},
        {"hang", true, "translation_cancelled", "cancelled"},
        {"die", false, "translation_process", "apertium-pretransfer exited with status 3"},
    };
    for (const auto& c : cases) {
        FakePair pair;
        auto session = makeApertiumTranslator(pair.options())->makeSession("en", "es");
        ASSERT_TRUE(session);
        Waiter first;
        EXPECT_EQ(translateWith(*session, "One [1]", first).text, "One [1]");
        ASSERT_FALSE(first.failure) << first.failure->message;
        EXPECT_EQ(pair.read("args"), "-z x.bin\n");

        pair.touch(c.trouble);
        Waiter failed;
        if (c.cancel) {
            auto cancel = session->translate("Two", failed.callback());
            for (int i = 0; i < 1000 && std::filesystem::exists(pair.folder.path() / c.trouble); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            cancel();
            ASSERT_TRUE(failed.wait());
        } else {
            translateWith(*session, "Two", failed);
        }
        ASSERT_TRUE(failed.failure) << c.trouble;
        EXPECT_EQ(failed.failure->code, c.code);
        EXPECT_NE(failed.failure->message.find(c.message), std::string::npos) << failed.failure->message;
        EXPECT_TRUE(childGroups().empty()) << c.trouble << ": the failed pipeline was stopped whole";

        Waiter next;
        EXPECT_EQ(translateWith(*session, "Three", next).text, "Three");
        EXPECT_FALSE(next.failure) << c.trouble;
        std::istringstream started(pair.read("groups"));
        std::set<std::string> startedGroups{std::istream_iterator<std::string>(started), {}};
        EXPECT_EQ(startedGroups.size(), 2u) << c.trouble << ": the next run started a fresh pipeline";
        session.reset();
        EXPECT_TRUE(childGroups().empty());
    }
}

TEST(ApertiumTranslatorTest, AModeWithShellSyntaxIsRefused) {
    FakePair pair("lt-proc 'x.bin' | apertium-pretransfer > out; touch pwned\n");
    auto session = makeApertiumTranslator(pair.options())->makeSession("en", "es");
    ASSERT_TRUE(session);
    Waiter waiter;
    translateWith(*session, "Hello", waiter);
    ASSERT_TRUE(waiter.failure);
    EXPECT_EQ(waiter.failure->code, "translation_mode_invalid");
    EXPECT_NE(waiter.failure->message.find("eng-spa.mode"), std::string::npos) << waiter.failure->message;
    EXPECT_TRUE(childGroups().empty());
}

TEST(FakeSystemTranslatorTest, ScriptsStatusesHoldsAndFailures) {
    auto fake = FakeSystemTranslator::make();
    fake->setStatus("en-US", "es-ES", TranslationPairStatus::installed);
    EXPECT_EQ(fake->status("en-US", "es-ES"), TranslationPairStatus::installed);
    EXPECT_EQ(fake->status("en-US", "es"), TranslationPairStatus::unsupported);
    EXPECT_FALSE(fake->makeSession("en-US", "es"));
    auto session = fake->makeSession("en-US", "es-ES");
    ASSERT_TRUE(session);
    EXPECT_EQ(FakeSystemTranslator::transform(FakeSystemTranslator::transform("Hello, World!")), "Hello, World!");

    Waiter direct;
    session->translate("Hello", direct.callback());
    EXPECT_EQ(direct.text, "Uryyb");

    fake->holdTranslations(true);
    Waiter held, cancelled;
    session->translate("abc", held.callback());
    auto cancel = session->translate("xyz", cancelled.callback());
    EXPECT_EQ(fake->heldCount(), 2u);
    cancel();
    EXPECT_EQ(cancelled.failure->code, "translation_cancelled");
    EXPECT_EQ(fake->release(), 1u);
    EXPECT_EQ(held.text, "nop");

    fake->holdTranslations(false);
    fake->failNextTranslation({"translation_failed", "boom"});
    Waiter failed;
    session->translate("abc", failed.callback());
    EXPECT_EQ(failed.failure->code, "translation_failed");
    EXPECT_EQ(fake->translations().size(), 4u);
}
