/*
 * Checks the translation layer built on the Apertium programs: choosing a mode for two locales,
 * reading a mode file as data, running its programs, and reporting what went wrong. The translator
 * tests share one path: options name a data folder, makeApertiumTranslator gives a translator,
 * makeSession gives a session for one direction, and a Waiter collects the text or the failure
 * that translate hands to its callback. Some tests need the real English-Spanish pair under
 * /usr/share/apertium, while others write small shell scripts and mode files of their own. The
 * child processes of the test program are shared state: childGroups looks at them, so a pipeline
 * left running by one session would upset the counts of another. The last test covers the scripted
 * fake translator, which runs no programs.
 */
#include "ApertiumTestSupport.h"
#include "translation/ApertiumModes.h"
#include "translation/ApertiumProcess.h"
#include "translation/ApertiumStream.h"
#include "translation/FakeSystemTranslator.h"
#include "translation/SystemTranslator.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <sys/stat.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

using namespace tavik::platform;
using namespace tavik::platform::testing;
namespace ap = tavik::platform::apertium;

namespace {

// Sets environment variables for one test and puts back what was there.
class ScopedEnvironment {
public:
    // Each name must appear once in `values`. With a repeated name the second entry would save the
    // value just set by the first, and the destructor would leave that one behind.
    explicit ScopedEnvironment(std::vector<std::pair<std::string, std::string>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // Runs on early returns too, so a failed ASSERT does not leak the changed variables into the
    // next test. Variables declared after this object, such as sessions, are destroyed first and
    // so still see the changed environment.
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    // The old values are copied into strings because setenv may invalidate the pointer getenv
    // returned. nullopt means the variable was not set at all, which differs from set to an empty
    // string: the first is undone with unsetenv, the second with setenv.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A locale name this machine lacks, as a minimal install lacks the user's.
std::string missingLocale() {
    // newlocale returns null for a locale it cannot load, so the first name that fails is the one
    // wanted. On a machine that has de_AT.UTF-8 the loaded object is freed and the next name is
    // tried.
    for (const char* name : {"de_AT.UTF-8", "xx_XX.UTF-8"}) {
        locale_t found = ::newlocale(LC_ALL_MASK, name, locale_t(0));
        if (!found) return name;
        ::freelocale(found);
    }
    return "xx_XX.UTF-8";
}

// `data` is the folder that holds the `modes` folder, not the `modes` folder itself. The default
// limit of 1 << 20 is 1048576 bytes, far above what the short test sentences produce, so a test
// that wants the limit to bite passes its own.
ApertiumOptions optionsFor(const std::filesystem::path& data, std::size_t limit = 1 << 20) {
    ApertiumOptions options;
    options.dataDirectory = data.string();
    options.maximumOutputBytes = limit;
    return options;
}

// A program without an option to flush at a NUL: a mode naming it runs its programs once per
// sentence.
const std::string perSentenceMode = "cg-proc x.bin\n";

// A mode of one program that runs once per sentence: `script`, written as an executable file.
std::string perSentenceScript(const std::filesystem::path& script, const std::string& body) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // That has to happen before the script is started: Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream(script) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // The result is the text of a whole mode file: the script's full path as its single program,
    // then a line break. The path goes in unquoted, so the folder's name must not contain blanks
    // or shell characters.
    return script.string() + "\n";
}

// What the apertium command itself answers for `text` with the installed English-Spanish pair.
std::string apertiumCommand(const std::string& text) {
    // Trouble is returned as text instead of being raised, so the caller's comparison with the
    // session's answer fails and prints the reason. The one 60 second deadline covers both the
    // exchange and the wait for the command to end. The answer passes through the same ap::tidied
    // that shapes whitespace, because the sessions it is compared with return tidied text.
    ap::ProgramGroup command({{"/usr/bin/apertium", "-d", "/usr/share/apertium", "-u", "eng-spa"}});
    if (auto failure = command.start()) return "cannot start: " + failure->message;
    std::string answer;
    const auto deadline = ap::Clock::now() + std::chrono::seconds(60);
    command.exchange(text, true, std::nullopt, deadline, 1 << 20, answer);
    if (auto failure = command.finish(deadline)) return "failed: " + failure->message;
    return ap::tidied(answer);
}

} // namespace

// A mode name is two lowercase language codes joined by a hyphen, with an optional variant after
// an underscore on the target: "spa-eng_US" gives source "spa", target "eng" and variant "US". The
// refused names show the edges: three parts, one part, an empty variant, capitals in a code, a
// one-letter code and a character foreign to names.
TEST(ApertiumModesTest, ParsesTranslationModesOnly) {
    struct Case {
        std::string name;
        // A row without a source expects the name to be refused, and its other fields stay unset.
        // They must not be dereferenced, which is why the loop moves on when there is no mode.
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
        // Has to be an ASSERT: the lines below dereference both the parsed mode and the row's
        // fields, and this check is what ties the presence of one to the other.
        ASSERT_EQ(mode.has_value(), c.source.has_value()) << c.name;
        if (!mode) continue;
        EXPECT_EQ(mode->source.code, *c.source);
        EXPECT_EQ(mode->source.variant, *c.sourceVariant);
        EXPECT_EQ(mode->target.code, *c.target);
        EXPECT_EQ(mode->target.variant, *c.targetVariant);
    }
}

// Matching works across two-letter and three-letter codes, with "_" or "-" before the region, and
// the region only decides between variants. From "es", "en-US" picks spa-eng_US while "en-GB"
// falls back to plain spa-eng. A variant is still used when it is the sole mode for the pair, as
// cat-spa_valencia is for "ca" to "es". Modes have a direction: fr-es does not serve "es" to "fr".
TEST(ApertiumModesTest, LocalesPickTheBestInstalledMode) {
    std::vector<ap::Mode> modes;
    // Each name here must be one parseMode accepts, since its result is dereferenced unchecked.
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

// One package serves both directions, so "en" to "es" and "es" to "en" name the same one, and a
// pair without a package yields no value. The language list uses two-letter codes where they
// exist: it holds "es" and not "spa".
TEST(ApertiumModesTest, PackagesDecideWhatIsSupported) {
    EXPECT_EQ(ap::packageFor("en", "es"), "apertium-eng-spa");
    EXPECT_EQ(ap::packageFor("es", "en"), "apertium-eng-spa");
    EXPECT_EQ(ap::packageFor("nn", "nb"), "apertium-nno-nob");
    EXPECT_FALSE(ap::packageFor("en", "ja"));
    const auto languages = ap::packagedLanguages();
    EXPECT_NE(std::find(languages.begin(), languages.end(), "es"), languages.end());
    EXPECT_EQ(std::find(languages.begin(), languages.end(), "spa"), languages.end());
}

// Three answers are told apart. English to Spanish is installed because eng-spa.mode is there; the
// way back has no mode file but a known package, so it is supported; Japanese has neither. README
// and the three-part eco-es-fr.mode must be passed over. A session is made for the installed
// direction, while the merely supported one gets null.
TEST(ApertiumTranslatorTest, StatusFollowsInstalledModesAndPackages) {
    ModesDirectory modes({"eng-spa.mode", "README", "eco-es-fr.mode"});
    auto translator = makeApertiumTranslator(optionsFor(modes.path));
    EXPECT_EQ(translator->status("en-US", "es-ES"), TranslationPairStatus::installed);
    EXPECT_EQ(translator->status("es-ES", "en-US"), TranslationPairStatus::supported);
    EXPECT_EQ(translator->status("en-US", "ja-JP"), TranslationPairStatus::unsupported);
    EXPECT_EQ(translator->configuration("es", "en").package, "apertium-eng-spa");
    EXPECT_FALSE(translator->makeSession("es", "en"));
    EXPECT_TRUE(translator->makeSession("en", "es"));

    // A data folder that does not exist counts as one with no modes, so the pair is still reported
    // as supported and not as an error.
    auto missing = makeApertiumTranslator(optionsFor(modes.path / "none"));
    EXPECT_EQ(missing->status("en", "es"), TranslationPairStatus::supported);
}

// Uses the default options and therefore the pair installed on the machine. It fails, not skips,
// when the pair is absent.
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
    // The literal is split after \xAD because a hex escape takes as many hex digits as follow, and
    // the "a" of "as" would be read as one more.
    EXPECT_NE(waiter.text.find("Buenos d\xC3\xAD" "as"), std::string::npos) << waiter.text;
}

TEST(ApertiumTranslatorTest, DroppedWordsLeaveNoDoubleSpaces) {
    // Spanish drops the subject pronoun "it"; the translator's gap and final line break are tidied.
    auto session = makeApertiumTranslator()->makeSession("en-US", "es-ES");
    // The translator was a temporary that is gone by now, so the session has to work without the
    // caller holding on to it.
    ASSERT_TRUE(session);
    Waiter waiter;
    session->translate("are the it is a short", waiter.callback());
    ASSERT_TRUE(waiter.wait());
    ASSERT_FALSE(waiter.failure) << waiter.failure->code;
    // Compared whole and not searched for a part, since a doubled space or a trailing line break
    // is exactly what would show up here.
    EXPECT_EQ(waiter.text, "Es el es a escaso");
}

TEST(ApertiumTranslatorTest, FailuresOfTheProcessAreReported) {
    ModesDirectory modes({"eng-spa.mode"});
    // An executable file the system cannot run: its start fails.
    const std::filesystem::path garbage = modes.path / "garbage";
    // The text has no "#!" line and is no binary format, so the kernel refuses to execute it even
    // though the permission is set below.
    std::ofstream(garbage) << "not a program";
    std::filesystem::permissions(garbage, std::filesystem::perms::owner_all);
    struct Case {
        std::string mode; // empty: the installed modes
        std::size_t limit;
        std::string code;
    };
    // A program that reads its input, answers nothing and exits cleanly: nothing came through the
    // pipeline, which is no translation (an empty translation comes framed as the sentence's own).
    const std::string swallow = perSentenceScript(modes.path / "swallow", "cat > /dev/null\n");
    // Each row ends in a different stage. The garbage file cannot be started; /bin/false starts
    // but exits with a failure status; the swallowing script exits with 0 but returns nothing to
    // match to the sentence; and the installed pair runs properly but its answer exceeds a limit
    // of 4 bytes.
    const std::vector<Case> cases = {
        {garbage.string() + "\n", 1 << 20, "translation_process"},
        {"/bin/false\n", 1 << 20, "translation_program_stopped"},
        {swallow, 1 << 20, "translation_mismatch"},
        {"", 4, "translation_output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The rows share one folder, so the mode file is overwritten before the translator for
        // this row is made. The row with an empty mode leaves the file alone and points the
        // options at the installed data instead.
        if (!c.mode.empty()) std::ofstream(modes.path / "modes" / "eng-spa.mode") << c.mode;
        auto translator = makeApertiumTranslator(optionsFor(c.mode.empty() ? "/usr/share/apertium" : modes.path, c.limit));
        auto session = translator->makeSession("en", "es");
        ASSERT_TRUE(session);
        Waiter waiter;
        session->translate("Good morning, my friends. How are you today?", waiter.callback());
        ASSERT_TRUE(waiter.wait());
        ASSERT_TRUE(waiter.failure);
        EXPECT_EQ(waiter.failure->code, c.code) << waiter.failure->message;
    }
}

TEST(ApertiumTranslatorTest, CancelStopsTheWholeRunningPipeline) {
    // Stands in for a translator pipeline that never answers: the shell's child keeps the output
    // open, so only stopping the whole process group ends the run.
    ModesDirectory modes({});
    // The script creates this file as its first act, which tells the test that the program is
    // really running.
    const std::filesystem::path started = modes.path / "started";
    std::ofstream(modes.path / "modes" / "eng-spa.mode")
        << perSentenceScript(modes.path / "stall", "touch '" + started.string() + "'\nsleep 60\necho late\n");
    auto translator = makeApertiumTranslator(optionsFor(modes.path));
    auto session = translator->makeSession("en", "es");
    Waiter waiter;
    auto cancel = session->translate("Hello", waiter.callback());
    // Waits up to 10 seconds (1000 times 10 ms) for the script to start. Without this the cancel
    // could arrive before there is a process to stop, and the test would pass without trying the
    // hard case.
    for (int i = 0; i < 1000 && !std::filesystem::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(started));
    cancel();
    // Comes back long before the script's 60 second sleep would end only if the sleep was stopped
    // along with its shell.
    ASSERT_TRUE(waiter.wait());
    ASSERT_TRUE(waiter.failure);
    EXPECT_EQ(waiter.failure->code, "translation_cancelled");
    cancel(); // idempotent after the end
}

TEST(ApertiumTranslatorTest, ARunPastItsDeadlineIsStoppedWithItsWholePipeline) {
    // A pipeline that never answers: the shell's child keeps the output open, so only stopping the
    // whole process group ends the run.
    ModesDirectory modes({});
    std::ofstream(modes.path / "modes" / "eng-spa.mode") << perSentenceScript(modes.path / "stall", "sleep 120\necho late\n");
    ApertiumOptions options = optionsFor(modes.path);
    // 300 ms against a script that sleeps for 120 seconds: the run can end in time only through
    // the deadline. It must be set before the options are handed to makeApertiumTranslator.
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
        // Text that is empty is a third outcome: it gives no stages and no refusal either.
        Stages stages;       // empty: refused
        std::string refusal; // part of the reason
    };
    // The accepted rows show the rules for words. Quotes are removed and adjoining pieces join, so
    // --opt='x y'z becomes the one argument "--opt=x yz", while a lone '' stays as an empty
    // argument. A final line break is accepted but one followed by more text is refused. Position
    // matters for the last checks: "eval" or NAME=value is refused where a program goes, even when
    // "eval" is quoted, yet passes as an ordinary argument, and "./x=y.sh" is a program because
    // "./x" is no variable name.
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
        // The shell takes a leading NAME=value for an assignment, not the program.
        {"LD_PRELOAD=x.so lt-proc x | lt-proc y", {}, "environment assignment"},
        {"lt-proc x | LC_ALL=C lt-proc y", {}, "environment assignment"},
        {"_A1='x y' lt-proc x", {}, "environment assignment"},
        {"LD_PRELOAD+=x.so lt-proc x", {}, "environment assignment"},
        // A builtin or keyword where a program goes is run by the shell itself.
        {"eval LD_PRELOAD=x.so lt-proc x", {}, "shell builtin"},
        {". ./evil.sh | lt-proc x", {}, "shell builtin"},
        {"lt-proc x | source ./evil.sh", {}, "shell builtin"},
        {"exec lt-proc x", {}, "shell builtin"},
        {"'eval' lt-proc x", {}, "shell builtin"},
        {"lt-proc eval source .", {{"lt-proc", "eval", "source", "."}}, ""},
        {"lt-proc --opt=a LD_PRELOAD=x.so", {{"lt-proc", "--opt=a", "LD_PRELOAD=x.so"}}, ""},
        {"./x=y.sh x", {{"./x=y.sh", "x"}}, ""},
    };
    for (const auto& c : cases) {
        // "-n" takes the place of $1 and the empty string that of $2. In the first row `lt-proc $1
        // "g.bin"` becomes lt-proc, -n, g.bin, while `-g $2 'p.prob'` becomes -g, p.prob: an empty
        // parameter without quotes vanishes and leaves no empty argument.
        const auto parsed = ap::parsePipeline(c.text, "-n", "");
        EXPECT_EQ(parsed.stages, c.stages) << c.text;
        // The two cases need different checks because searching for an empty string succeeds in
        // any text, so an unexpected refusal would go unnoticed.
        if (c.refusal.empty()) EXPECT_EQ(parsed.refusal, "") << c.text;
        else EXPECT_NE(parsed.refusal.find(c.refusal), std::string::npos) << c.text << ": " << parsed.refusal;
    }
}

// The pair translates some recogniser sentences (lowercase, no punctuation) to nothing: the
// sentence keeps its own text, on the pipeline and on the per-sentence command alike, and the
// session goes on translating.
TEST(ApertiumTranslatorTest, ASentenceTheTranslatorAnswersWithNothingKeepsItsText) {
    // Builds a copy of the installed mode with `| cat` added as its last program, which makes the
    // session run the programs once per sentence.
    std::string installed = tavik::test_support::readFile("/usr/share/apertium/modes/eng-spa.mode");
    // The final line break has to go first, since a line break in the middle of a mode is refused.
    // If the text held nothing but line breaks, npos + 1 wraps to 0 and the whole string is
    // erased.
    installed.erase(installed.find_last_not_of("\n") + 1);
    ModesDirectory command({"eng-spa.mode"}, installed + " | cat\n");
    auto translator = makeApertiumTranslator();
    ASSERT_EQ(translator->status("en-US", "es-ES"), TranslationPairStatus::installed) << "scripts/setup installs apertium-eng-spa";
    const std::vector<std::pair<std::string, std::shared_ptr<TranslatorSession>>> sessions = {
        {"pipeline", translator->makeSession("en-US", "es-ES")},
        {"per sentence", makeApertiumTranslator(optionsFor(command.path))->makeSession("en", "es")}};
    for (const auto& [name, session] : sessions) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(session);
        // Three in a row on the same session, so a sentence answered with nothing must not shift
        // the next answer onto the wrong sentence.
        for (const std::string sentence : {"will", "would", "shall"}) {
            Waiter waiter;
            translateWith(*session, sentence, waiter);
            ASSERT_FALSE(waiter.failure) << sentence << ": " << waiter.failure->code;
            EXPECT_EQ(waiter.text, sentence);
        }
        // An ordinary sentence after the empty answers shows that the session still works and
        // still pairs answers with sentences.
        EXPECT_EQ(translated(*session, "Good morning."), "Buenos d\xC3\xAD" "as.");
    }
}

// The pipeline and the per-sentence run answer each sentence as the apertium command does.
TEST(ApertiumTranslatorTest, OnePipelineTranslatesEverySentenceLikeTheApertiumCommand) {
    // The third sentence is full of characters that have a meaning in Apertium's stream format,
    // such as brackets, ^, /, $, @ and the backslash, so it comes back right only if they are
    // escaped on the way in and restored on the way out. The empty sentence and the line break
    // inside the last one test the framing.
    const std::vector<std::string> sentences = {"Good morning. How are you?", "are the it is a short",
                                                "The [red] car costs $5 ^ten/twenty^ <b> @home {x} ~y \\z.",
                                                "", "She reads a book\nevery day."};
    // The installed mode with a last program that cannot flush at a NUL: the session runs the
    // mode's programs per sentence.
    std::string installed = tavik::test_support::readFile("/usr/share/apertium/modes/eng-spa.mode");
    installed.erase(installed.find_last_not_of("\n") + 1);
    ModesDirectory command({"eng-spa.mode"}, installed + " | cat\n");
    auto perSentence = makeApertiumTranslator(optionsFor(command.path))->makeSession("en", "es");
    auto translator = makeApertiumTranslator();
    ASSERT_EQ(translator->status("en-US", "es-ES"), TranslationPairStatus::installed) << "scripts/setup installs apertium-eng-spa";
    // The counts below are only meaningful from zero: a group left by something else would be
    // taken for this session's pipeline.
    ASSERT_TRUE(childGroups().empty());
    auto session = translator->makeSession("en-US", "es-ES");
    std::set<pid_t> groups;
    for (const auto& sentence : sentences) {
        // The command and the per-sentence run both come to an end before childGroups is called
        // further down, so the one group found there belongs to the pipeline session.
        const std::string expected = apertiumCommand(sentence);
        Waiter once, actual;
        translateWith(*perSentence, sentence, once);
        ASSERT_FALSE(once.failure) << sentence << ": " << once.failure->message;
        // The apertium command answers an empty sentence with nothing, as both do.
        EXPECT_EQ(once.text, expected) << sentence;
        translateWith(*session, sentence, actual);
        ASSERT_FALSE(actual.failure) << sentence << ": " << actual.failure->message;
        EXPECT_EQ(actual.text, expected) << sentence;
        const auto running = childGroups();
        EXPECT_EQ(running.size(), 1u) << "the pipeline stays running between sentences";
        // The set gathers group ids over the whole loop. Had the pipeline been restarted for some
        // sentence, its new id would make the set larger than one, even though a single group was
        // running at each look.
        groups.insert(running.begin(), running.end());
    }
    EXPECT_EQ(groups.size(), 1u) << "one pipeline served every sentence";
    // Stopping the pipeline is part of destroying the session, so the session must be gone before
    // the children are looked at again.
    session.reset();
    EXPECT_TRUE(childGroups().empty()) << "the pipeline stopped with its session";
    // Signal 0 sends nothing and only asks whether the target exists, and a negative id means the
    // whole process group. A nonzero result shows that no process of the group is left, not just
    // that its leader is gone.
    for (pid_t group : groups) EXPECT_NE(::kill(-group, 0), 0);
}

// Each case sends three sentences through one session: a good one, one with trouble, and a good
// one after the trouble is removed. A pipeline that died is started again once for the same
// sentence, but one that hung past its deadline is not, and either way the session recovers for
// the third sentence.
TEST(ApertiumTranslatorTest, AFailedRunStopsThePipelineAndADeadOneIsStartedAgainOnce) {
    struct Case {
        std::string trouble; // file that makes the second program misbehave
        std::string code;    // empty: the sentence is still translated
        std::string message;
        std::map<std::string, std::string> arguments;
        // For "hang" it is 2: the first pipeline, stopped at the deadline, and a new one for the
        // third sentence. For "die" it is 3: the first, the retry that dies too, and one for the
        // third sentence. For "die_once" it is 2, as the retry succeeds and also serves the third.
        std::size_t starts; // pipelines started for the three sentences
    };
    const std::vector<Case> cases = {
        {"hang", "translation_timeout", "did not answer in time", {}, 2},
        {"die", "translation_program_stopped",
         "The system translator's program apertium-pretransfer exited with status 3: pretransfer: cannot read x.bin",
         {{"program", "apertium-pretransfer"}, {"detail", "pretransfer: cannot read x.bin"}}, 3},
        {"die_once", "", "", {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trouble);
        // Made anew for each case, so the count of starts and the recorded files begin empty.
        FakePair pair;
        auto session = makeApertiumTranslator(pair.options())->makeSession("en", "es");
        ASSERT_TRUE(session);
        Waiter first;
        EXPECT_EQ(translateWith(*session, "One [1]", first).text, "One [1]");
        ASSERT_FALSE(first.failure) << first.failure->message;
        // -z is the Apertium tools' option for flushing at a NUL. It lets the programs answer one
        // sentence and stay running for the next.
        EXPECT_EQ(pair.read("args"), "-z x.bin\n");

        // Created only after the first sentence succeeded, so the trouble hits a pipeline that is
        // already running and not its first start.
        pair.touch(c.trouble);
        Waiter second;
        translateWith(*session, "Two", second);
        if (c.code.empty()) {
            EXPECT_FALSE(second.failure) << second.failure->message;
            EXPECT_EQ(second.text, "Two");
        } else {
            ASSERT_TRUE(second.failure);
            EXPECT_EQ(second.failure->code, c.code);
            EXPECT_NE(second.failure->message.find(c.message), std::string::npos) << second.failure->message;
            EXPECT_EQ(second.failure->arguments, c.arguments);
            EXPECT_TRUE(childGroups().empty()) << "the failed pipeline was stopped whole";
        }

        // Must come before the third sentence, or the newly started pipeline would meet the same
        // trouble.
        pair.remove(c.trouble);
        Waiter next;
        EXPECT_EQ(translateWith(*session, "Three", next).text, "Three");
        EXPECT_FALSE(next.failure);
        // Read while the session is still alive: the number covers the pipelines of the three
        // sentences together.
        EXPECT_EQ(pair.starts(), c.starts);
        session.reset();
        EXPECT_TRUE(childGroups().empty());
    }
}

// Cancelling a sentence fails its callback at once but does not stop the programs, unlike a
// timeout. The same group must serve the next sentence, with one start in total.
TEST(ApertiumTranslatorTest, ACancelledSentenceLeavesThePipelineRunning) {
    FakePair pair;
    auto session = makeApertiumTranslator(pair.options())->makeSession("en", "es");
    Waiter first;
    EXPECT_EQ(translateWith(*session, "One", first).text, "One");
    const auto running = childGroups();
    ASSERT_EQ(running.size(), 1u);

    pair.touch("slow");
    Waiter cancelled;
    auto cancel = session->translate("Two", cancelled.callback());
    // The file disappearing is the sign that the pipeline has taken the second sentence. Waiting
    // for it, up to 5 seconds (1000 times 5 ms), makes the cancel hit a sentence in progress and
    // not one still queued.
    for (int i = 0; i < 1000 && pair.exists("slow"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(pair.exists("slow")) << "the pipeline never took the sentence";
    cancel();
    ASSERT_TRUE(cancelled.wait());
    ASSERT_TRUE(cancelled.failure);
    EXPECT_EQ(cancelled.failure->code, "translation_cancelled");

    // The cancelled sentence's answer is dropped, not taken for the next one's.
    Waiter next;
    EXPECT_EQ(translateWith(*session, "Three", next).text, "Three");
    // The group ids are compared, not just their number, so a pipeline stopped and replaced by
    // another would be noticed.
    EXPECT_EQ(childGroups(), running);
    EXPECT_EQ(pair.starts(), 1u);
    cancel(); // idempotent after the end
}

TEST(ApertiumTranslatorTest, ProgramsRunInTheCLocaleWhateverThisProcesssLocale) {
    const std::string missing = missingLocale();
    // Declared before the pair and the sessions so that it is destroyed after them, and the
    // programs are started while these values are in force.
    ScopedEnvironment locale({{"LANG", missing}, {"LC_ALL", missing}, {"LC_MESSAGES", missing}});
    FakePair pair;
    // A program of a mode run once per sentence.
    pair.script("cg-proc", "echo \"$LANG|$LC_ALL|$LC_MESSAGES\" > '" + pair.folder.path().string() + "/command-locale'\ncat\n");
    // This session gets its first sentence only in the loop, after the mode file has been
    // rewritten for the other one. The test therefore relies on its mode having been read by then;
    // reading it later would run cg-proc for both and leave the "locale" file unwritten.
    auto pipeline = makeApertiumTranslator(pair.options())->makeSession("en", "es");
    pair.writeMode(perSentenceMode);
    auto command = makeApertiumTranslator(pair.options())->makeSession("en", "es");
    for (auto* session : {pipeline.get(), command.get()}) {
        Waiter waiter;
        EXPECT_EQ(translateWith(*session, "Hello", waiter).text, "Hello");
        EXPECT_FALSE(waiter.failure) << waiter.failure->message;
    }
    // The script joins LANG, LC_ALL and LC_MESSAGES with bars. The first two are replaced by
    // C.UTF-8, and nothing after the second bar means the inherited LC_MESSAGES did not reach the
    // program.
    EXPECT_EQ(pair.read("locale"), "C.UTF-8|C.UTF-8|\n");
    EXPECT_EQ(pair.read("command-locale"), "C.UTF-8|C.UTF-8|\n");
}

// The installed English-Spanish pair under a locale the machine lacks (its tagger aborts in one),
// and a cancel that leaves its pipeline warm.
TEST(ApertiumTranslatorTest, TheInstalledPairWorksUnderAMissingLocaleAndStaysWarmAfterACancel) {
    auto translator = makeApertiumTranslator();
    // Skips where the other tests of the installed pair fail. The check comes before the
    // environment is changed, so it sees the machine's own settings.
    if (translator->status("en-US", "es-ES") != TranslationPairStatus::installed)
        GTEST_SKIP() << "apertium-eng-spa is not installed (scripts/setup installs it)";
    const std::string missing = missingLocale();
    ScopedEnvironment locale({{"LANG", missing}, {"LC_ALL", missing}});
    auto session = translator->makeSession("en-US", "es-ES");
    ASSERT_TRUE(session);
    Waiter first;
    translateWith(*session, "Good morning.", first);
    ASSERT_FALSE(first.failure) << first.failure->message;
    EXPECT_NE(first.text.find("Buenos d\xC3\xAD" "as"), std::string::npos) << first.text;
    const auto running = childGroups();
    ASSERT_EQ(running.size(), 1u);

    // Long enough that the pipeline still holds it when the cancel comes.
    std::string paragraph;
    // The sentence is 72 characters with its final blank, so 60 of them make 4320 bytes.
    for (int i = 0; i < 60; ++i) paragraph += "The old man reads a long book about the sea every evening after dinner. ";
    Waiter cancelled;
    auto cancel = session->translate(paragraph, cancelled.callback());
    // Gives the paragraph time to enter the pipeline. There is no marker file to wait for here, as
    // the real programs leave none.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancel();
    ASSERT_TRUE(cancelled.wait());
    ASSERT_TRUE(cancelled.failure);
    EXPECT_EQ(cancelled.failure->code, "translation_cancelled");

    Waiter next;
    translateWith(*session, "Good morning.", next);
    ASSERT_FALSE(next.failure) << next.failure->message;
    // The same sentence must give the same text as before the cancel. Any remainder of the
    // cancelled paragraph would show up as a difference.
    EXPECT_EQ(next.text, first.text);
    EXPECT_EQ(childGroups(), running) << "the cancel stopped the pipeline";
}

// The mode begins with two ordinary programs and turns to shell syntax only after them. It must be
// refused as a whole: makeSession still gives a session, and the refusal arrives as the failure of
// the first sentence, naming the mode file, with no process started.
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

// Hostile or broken modes: a program that does not exist, one named by a relative path (which the
// current folder would supply), shell builtins and keywords, a named pipe in place of the mode.
// None of them runs anything, none answers the sentence as its translation, and the failure names
// the program.
TEST(ApertiumTranslatorTest, AModeIsRunOnlyWhenEveryProgramIsAnExecutableOfTheSystem) {
    FakePair pair;
    const auto folder = pair.folder.path();
    // What a program named relatively would run, from the current folder.
    std::filesystem::create_directories(folder / "bin");
    // Needs the bin folder created above. The script leaves a "relative-ran" file behind if it is
    // ever run, and its cat would pass the sentence through as if it had been translated.
    pair.script("bin/lt-proc", "touch '" + (folder / "relative-ran").string() + "'\ncat\n");
    // Written without execute permission on purpose: it is a valid script, so the permission is
    // the one thing that keeps it from being a program.
    std::ofstream(folder / "plain") << "#!/bin/sh\ntouch '" << (folder / "plain-ran").string() << "'\n";
    // An absolute path, so the file would turn up in the same place whatever folder a `history -w`
    // was run from.
    const std::string written = (folder / "history-written").string();
    struct Case {
        const char* name;
        std::string mode; // empty: the mode file is a named pipe
        std::string code;
        std::string said; // part of the failure's message
        std::map<std::string, std::string> arguments;
    };
    const std::vector<Case> cases = {
        {"a missing program after one that exists", "lt-proc 'x.bin' | lt-procx y\n", "translation_program_missing",
         "lt-procx, which is not an executable file in " + folder.string(), {{"program", "lt-procx"}}},
        {"a missing program without a NUL option", "lt-procx 'x.bin'\n", "translation_program_missing", "lt-procx",
         {{"program", "lt-procx"}}},
        {"a relative path", "lt-proc 'x.bin' | bin/lt-proc y\n", "translation_program_missing", "relative path",
         {{"program", "bin/lt-proc"}}},
        {"a relative path to the current folder", "./bin/lt-proc x\n", "translation_program_missing", "relative path",
         {{"program", "./bin/lt-proc"}}},
        {"an absolute path to nothing", "/nonexistent/lt-proc x\n", "translation_program_missing",
         "not an executable file", {{"program", "/nonexistent/lt-proc"}}},
        {"a folder", (folder / "bin").string() + " x\n", "translation_program_missing", "not an executable file",
         {{"program", (folder / "bin").string()}}},
        {"a file that may not be run", (folder / "plain").string() + " x\n", "translation_program_missing",
         "not an executable file", {{"program", (folder / "plain").string()}}},
        {"history writes a file", "history -w '" + written + "' | lt-proc x\n", "translation_mode_invalid",
         "shell builtin 'history'", {}},
        {"time", "time lt-proc x\n", "translation_mode_invalid", "shell builtin 'time'", {}},
        {"coproc", "coproc lt-proc x\n", "translation_mode_invalid", "shell builtin 'coproc'", {}},
        {"a builtin after a program", "lt-proc x | history -w '" + written + "'\n", "translation_mode_invalid",
         "shell builtin 'history'", {}},
        {"a named pipe", "", "translation_mode_unreadable", "named pipe",
         {{"file", "eng-spa.mode"}, {"detail", "the file is a named pipe, not a regular file"}}},
    };
    // `before` is initialized ahead of the constructor's body, so it holds the old folder when the
    // body changes it. The destructor changes back even when an ASSERT leaves the test early. As
    // `in` is declared after `pair`, this happens before the pair is destroyed, and the process is
    // out of the folder by then.
    struct InFolder {
        std::filesystem::path before = std::filesystem::current_path();
        explicit InFolder(const std::filesystem::path& folder) { std::filesystem::current_path(folder); }
        ~InFolder() { std::filesystem::current_path(before); }
    } in(folder); // where "bin/lt-proc" would be found
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mode = folder / "modes" / "eng-spa.mode";
        // mkfifo fails if the path exists, so the previous row's file has to be removed first. It
        // also keeps a row from writing into a named pipe, where opening for output would block
        // until a reader came.
        std::filesystem::remove(mode);
        // Nobody opens the other end of this pipe, so a plain blocking open for reading would
        // hang. The kind of file has to be looked at first, as the expected detail in the failure
        // says.
        if (c.mode.empty()) ASSERT_EQ(::mkfifo(mode.c_str(), 0600), 0);
        else pair.writeMode(c.mode);
        auto session = makeApertiumTranslator(pair.options())->makeSession("en", "es");
        ASSERT_TRUE(session);
        Waiter waiter;
        translateWith(*session, "Hello", waiter);
        ASSERT_TRUE(waiter.failure) << "answered " << waiter.text;
        EXPECT_EQ(waiter.failure->code, c.code) << waiter.failure->message;
        EXPECT_NE(waiter.failure->message.find(c.said), std::string::npos) << waiter.failure->message;
        EXPECT_NE(waiter.failure->message.find("eng-spa.mode"), std::string::npos) << waiter.failure->message;
        EXPECT_EQ(waiter.failure->arguments, c.arguments);
        // These files are the traces a started program would leave. In the row "lt-proc 'x.bin' |
        // lt-procx y" the first program does exist, so the missing "args" shows that the whole
        // pipeline is checked before its first program starts.
        for (const char* marker : {"args", "relative-ran", "plain-ran", "history-written"})
            EXPECT_FALSE(pair.exists(marker)) << marker << ": something ran";
        EXPECT_TRUE(childGroups().empty());
    }
}

// The fake matches locales exactly: a status set for "es-ES" does not answer for "es", which stays
// unsupported and gets no session. Its translation moves letters 13 places, so "Hello" becomes
// "Uryyb" and applying it twice gives the text back, with punctuation untouched.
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
    // Read without waiting: when translations are not held, the fake calls the callback before
    // translate returns.
    EXPECT_EQ(direct.text, "Uryyb");

    // From here translations are kept back until release. The cancel takes one of the two out and
    // reports it at once, so release delivers the remaining one and returns 1.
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
    // Applies to the next translation. Holding has to be switched off first, or the failure could
    // not be read directly after translate.
    fake->failNextTranslation({"translation_failed", "boom"});
    Waiter failed;
    session->translate("abc", failed.callback());
    EXPECT_EQ(failed.failure->code, "translation_failed");
    // Counts what was asked for, not what succeeded: "Hello", "abc", the cancelled "xyz" and the
    // failed "abc" make 4.
    EXPECT_EQ(fake->translations().size(), 4u);
}
