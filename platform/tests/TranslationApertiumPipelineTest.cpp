// The system translator's answers belong to their own sentences: framing, characters that end a
// program's input, programs that end or misbehave mid-run, mode files of any size.

#include "ApertiumTestSupport.h"
#include "translation/ApertiumStream.h"
#include "translation/SystemTranslator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

using namespace tavik::platform;
using namespace tavik::platform::testing;
namespace ap = tavik::platform::apertium;

namespace {

// U+FFFF, U+FFFE and U+FDD0: the first program answers U+FFFF with a NUL of its own.
const std::vector<std::string> noncharacters = {"\xEF\xBF\xBF", "\xEF\xBF\xBE", "\xEF\xB7\x90"};

std::shared_ptr<SystemTranslator> installedPair() {
    auto translator = makeApertiumTranslator();
    return translator->status("en-US", "es-ES") == TranslationPairStatus::installed ? translator : nullptr;
}

// Three scripted programs: the middle one can be made to misbehave (see FakePair), and the last
// one answers the end of its input with a NUL, as apertium's programs do.
const std::string threePrograms = "lt-proc 'x.bin' | apertium-pretransfer | apertium-postchunk\n";

void addLastProgram(const FakePair& pair) {
    pair.script("apertium-postchunk", "while IFS= read -r -d '' s; do printf '%s\\0' \"$s\"; done\nprintf '%s\\0' \"$s\"\n");
}

} // namespace

TEST(ApertiumStreamTest, OnlyTheSentencesOwnWholeAnswerIsTaken) {
    struct Case {
        std::string answer;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {"[sentence 7]El gato es aqu\xC3\xAD.[end 7]\n", "El gato es aqu\xC3\xAD."},
        {" \n[sentence 7]a \\[1\\] [~] \\\\b[end 7] \n", "a [1] ~ \\b"},
        {"[sentence 7][end 7]\n", ""},
        {"[sentence 7]El gato", std::nullopt},          // cut short
        {"", std::nullopt},                             // a separator of its own
        {"[sentence 6]La casa[end 6]\n", std::nullopt}, // an earlier sentence's answer
        {"Es aqu\xC3\xAD.[end 7]\n", std::nullopt},      // the rest of a split answer
        {"[sentence 7]a[end 6]", std::nullopt},
        {"[sentence 7]a[end 7]b", std::nullopt},
        {"[sentence 7]a[sentence 8]b[end 7]", std::nullopt},
        {"[sentence 7]a[end 7", std::nullopt},
        {"[sentence 70]a[end 70]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ap::unframed(c.answer, 7), c.text) << c.answer;

    // Text with every character the stream format reserves comes back as it went.
    const std::string text = "The [red] car costs $5 ^ten/twenty^ <b> @home {x} ~y \\z [end 3] [sentence 3]";
    std::string sent = ap::framed(text, 3);
    ASSERT_EQ(sent.back(), '\0');
    EXPECT_EQ(sent.find('\0'), sent.size() - 1);
    EXPECT_EQ(sent.find('^'), std::string::npos) << "a caret, which lrx-proc may take for a word's start";
    sent.pop_back();
    EXPECT_EQ(ap::unframed(sent, 3), text);
}

TEST(ApertiumStreamTest, TextIsCheckedAndWhatEndsAProgramsInputBecomesASpace) {
    struct Utf8Case {
        std::string text;
        bool valid;
    };
    const std::vector<Utf8Case> utf8 = {
        {"plain", true},           {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", true},
        {"\xEF\xBF\xBF", true},    {std::string("a\0b", 3), true},
        {"\xFF", false},           {"caf\xC3", false},
        {"\xC0\xAF", false},       {"\xE0\x80\xAF", false}, // overlong
        {"\xED\xA0\x80", false},   {"\xF4\x90\x80\x80", false}, // a surrogate, past U+10FFFF
        {"\x80 x", false},         {"\xE4\xB8 x", false},
    };
    for (const auto& c : utf8) EXPECT_EQ(tavik_core::is_valid_utf8(c.text), c.valid) << c.text;

    struct Case {
        std::string text, sent;
    };
    const std::vector<Case> cases = {
        {std::string("a\0b", 3), "a b"},
        {"a\xEF\xBF\xBF" "b\xEF\xBF\xBE" "c", "a b c"},
        {"\xEF\xB7\x90\xEF\xB7\xAF", "  "},                        // U+FDD0, U+FDEF
        {"\xF0\x9F\xBF\xBF\xF4\x8F\xBF\xBE", "  "},                // U+1FFFF, U+10FFFE
        {"\xEF\xB7\x8F\xEF\xB7\xB0\xEF\xBF\xBD\xC3\xA9", "\xEF\xB7\x8F\xEF\xB7\xB0\xEF\xBF\xBD\xC3\xA9"}, // kept
    };
    for (const auto& c : cases) EXPECT_EQ(ap::neutralised(c.text), c.sent) << c.text;
}

// One pipeline, sentences holding U+FFFF, U+FFFE or U+FDD0 among ordinary ones: each ordinary
// sentence gets the translation it gets without them.
TEST(ApertiumTranslatorTest, SentencesAfterOnesHoldingNoncharactersGetTheirOwnTranslations) {
    auto translator = installedPair();
    if (!translator) GTEST_SKIP() << "apertium-eng-spa is not installed (scripts/setup installs it)";
    const std::vector<std::string> ordinary = {"The house is big.", "Good morning.", "The dog is black.",
                                               "She reads a book every day."};
    std::map<std::string, std::string> alone;
    std::string probeAlone;
    {
        auto reference = translator->makeSession("en-US", "es-ES");
        for (const auto& sentence : ordinary) alone[sentence] = translated(*reference, sentence);
        probeAlone = translated(*reference, "The cat   is here. The dog is black.");
    }
    auto session = translator->makeSession("en-US", "es-ES");
    for (const auto& mark : noncharacters) {
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(translated(*session, "The cat " + mark + " is here. The dog is black."), probeAlone);
            for (const auto& sentence : ordinary) EXPECT_EQ(translated(*session, sentence), alone[sentence]) << sentence;
        }
    }
}

// Sentences ending in the stream format's characters: a caret after a sentence's last word was
// taken by a middle program for the start of a word, which swallowed the sentence's end. Each is
// translated with its ending kept, and the sentence after it gets its own translation.
TEST(ApertiumTranslatorTest, SentencesEndingInStreamCharactersAreTranslated) {
    auto translator = installedPair();
    if (!translator) GTEST_SKIP() << "apertium-eng-spa is not installed (scripts/setup installs it)";
    const std::string next = "The number is 77.";
    std::string nextAlone;
    {
        auto reference = translator->makeSession("en-US", "es-ES");
        nextAlone = translated(*reference, next);
    }
    auto session = translator->makeSession("en-US", "es-ES");
    // The translation of `text`, asserting it and the next sentence's.
    auto translate = [&](const std::string& text) {
        Waiter waiter;
        translateWith(*session, text, waiter);
        EXPECT_FALSE(waiter.failure) << text << ": " << waiter.failure->message;
        EXPECT_EQ(translated(*session, next), nextAlone) << "after " << text;
        return waiter.failure ? std::nullopt : std::optional<std::string>(waiter.text);
    };
    const std::vector<std::pair<std::string, std::string>> endings = {
        {"The number is 5.^", "5.^"}, {"^", "^"},        {"The number is 5. ^ |", "^ |"},
        {"The number is 5. ^>", "^>"}, {"The number is 5. \\^", "\\^"}, {"^The number is 5.", "5."},
    };
    for (const auto& [text, ending] : endings) {
        const auto answer = translate(text);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->ends_with(ending)) << text << " gave " << *answer;
    }
    // Random runs of those characters at either end of a sentence (a fixed seed).
    const std::string characters = "[]^$/\\@<>{}~*#+|. ";
    std::mt19937 random(58);
    auto run = [&] {
        std::string text(1 + random() % 4, ' ');
        for (char& c : text) c = characters[random() % characters.size()];
        return text;
    };
    for (int round = 0; round < 120; ++round) {
        const std::string text = round % 3 == 0 ? run() + "The cat is here." : "The cat is here." + run();
        ASSERT_TRUE(translate(text)) << text;
    }
}

// Each program between the first and the last of the installed pair's pipeline is killed once
// during 300 jobs, while a sentence is in flight or while the pipeline waits: no job answers with
// an empty or another sentence's translation, and every job is translated.
TEST(ApertiumTranslatorTest, KillingEachMiddleProgramDuringARunLosesNoSentence) {
    auto translator = installedPair();
    if (!translator) GTEST_SKIP() << "apertium-eng-spa is not installed (scripts/setup installs it)";
    const std::vector<std::string> sentences = {"The house is big.", "Good morning.", "The dog is black.",
                                                "She reads a book every day.", "Where is the station?"};
    std::map<std::string, std::string> alone;
    {
        auto reference = translator->makeSession("en-US", "es-ES");
        for (const auto& sentence : sentences) alone[sentence] = translated(*reference, sentence);
    }
    // What only each middle program's command line holds.
    const std::vector<std::string> middle = {"eng-spa.prob", "apertium-pretransfer", "genitive.bin",
                                             "autobil.bin",  "autolex.bin",          "t1x.bin",
                                             "t2x.bin",      "t3x.bin",              "autogen.bin"};
    auto session = translator->makeSession("en-US", "es-ES");
    constexpr int jobs = 300;
    for (int job = 0; job < jobs; ++job) {
        const std::string& sentence = sentences[static_cast<std::size_t>(job) % sentences.size()];
        const bool killing = job % 30 == 15 && static_cast<std::size_t>(job / 30) < middle.size();
        const std::string& victim = middle[static_cast<std::size_t>(job / 30) % middle.size()];
        const bool inFlight = (job / 30) % 2 == 0;
        if (killing && !inFlight) {
            EXPECT_TRUE(killChild(victim)) << victim;
        }
        Waiter waiter;
        session->translate(sentence, waiter.callback());
        if (killing && inFlight) {
            EXPECT_TRUE(killChild(victim)) << victim;
        }
        ASSERT_TRUE(waiter.wait());
        ASSERT_FALSE(waiter.failure) << "job " << job << ": " << waiter.failure->message;
        EXPECT_EQ(waiter.text, alone[sentence]) << "job " << job;
    }
    session.reset();
    EXPECT_TRUE(childGroups().empty());
}

// A middle program that crashes on a sentence, answers it in two pieces, or ends while the
// pipeline waits; text that is not UTF-8. Only that sentence fails, and the next ones are
// translated. A sentence whose words it drops keeps its own text.
TEST(ApertiumTranslatorTest, AMisbehavingProgramFailsOnlyItsSentence) {
    struct Case {
        std::string name;
        std::string sentence;
        std::string code; // empty: the sentence is translated
        std::map<std::string, std::string> arguments;
        std::size_t starts; // pipelines started by the end
        bool killWhileIdle = false;
    };
    const std::vector<Case> cases = {
        {"crash", "Please crash now", "translation_program_stopped",
         {{"program", "apertium-pretransfer"}, {"detail", "pretransfer: bad word"}}, 3},
        {"split", "Please split now", "translation_mismatch", {}, 3},
        {"vanish", "Please vanish now", "", {}, 1},
        {"not UTF-8", "Bad \xFF byte", "translation_text_invalid", {}, 1},
        {"killed while idle", "Another one", "", {}, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePair pair(threePrograms);
        addLastProgram(pair);
        auto session = makeApertiumTranslator(pair.options())->makeSession("en", "es");
        ASSERT_TRUE(session);
        EXPECT_EQ(translated(*session, "Zero"), "Zero");
        if (c.killWhileIdle) {
            ASSERT_TRUE(killChild("apertium-pretransfer"));
            // The last program has answered the end of its input before the next sentence comes.
            for (int i = 0; i < 1000 && childRunning("apertium-postchunk"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        Waiter waiter;
        translateWith(*session, c.sentence, waiter);
        if (c.code.empty()) {
            EXPECT_FALSE(waiter.failure) << waiter.failure->message;
            EXPECT_EQ(waiter.text, c.sentence);
        } else {
            ASSERT_TRUE(waiter.failure) << "answered " << waiter.text;
            EXPECT_EQ(waiter.failure->code, c.code) << waiter.failure->message;
            EXPECT_EQ(waiter.failure->arguments, c.arguments);
        }
        EXPECT_EQ(translated(*session, "One"), "One");
        EXPECT_EQ(translated(*session, "Two"), "Two");
        EXPECT_EQ(pair.starts(), c.starts);
        session.reset();
        EXPECT_TRUE(childGroups().empty());
    }
}

// The shell-syntax refusal does not depend on a mode file's size; a file past the size bound is
// refused, and so is one naming no program.
TEST(ApertiumTranslatorTest, ModeFilesAreCheckedWhateverTheirSize) {
    const std::string blanks(70 * 1024, ' ');
    struct Case {
        std::string name;
        std::string mode;
        std::string code; // empty: the sentence is translated
    };
    FakePair pair;
    const std::string canary = (pair.folder.path() / "canary").string();
    const std::vector<Case> cases = {
        {"shell syntax past 64 KiB", "lt-proc 'x.bin' " + blanks + "| apertium-pretransfer $(touch '" + canary + "')\n",
         "translation_mode_invalid"},
        {"plain past 64 KiB", "lt-proc 'x.bin' " + blanks + "| apertium-pretransfer\n", ""},
        {"past 1 MiB", "lt-proc 'x.bin' " + std::string(1 << 20, ' ') + "| apertium-pretransfer\n", "translation_mode_unreadable"},
        {"no program", "\n", "translation_mode_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pair.writeMode(c.mode);
        auto session = makeApertiumTranslator(pair.options())->makeSession("en", "es");
        ASSERT_TRUE(session);
        Waiter waiter;
        translateWith(*session, "Hello", waiter);
        if (c.code.empty()) {
            EXPECT_FALSE(waiter.failure) << waiter.failure->message;
            EXPECT_EQ(waiter.text, "Hello");
        } else {
            ASSERT_TRUE(waiter.failure) << "answered " << waiter.text;
            EXPECT_EQ(waiter.failure->code, c.code);
        }
        EXPECT_FALSE(std::filesystem::exists(canary)) << "the mode's shell syntax ran";
    }
}

// A per-sentence run belongs to its session: ending the session stops it and reports the sentence
// at once.
TEST(ApertiumTranslatorTest, EndingASessionStopsItsRunningCommand) {
    FakePair pair("cg-proc x.bin\n");
    pair.script("cg-proc", "touch '" + (pair.folder.path() / "started").string() + "'\nsleep 60\n");
    auto session = makeApertiumTranslator(pair.options())->makeSession("en", "es");
    ASSERT_TRUE(session);
    Waiter waiter;
    session->translate("Hello", waiter.callback());
    for (int i = 0; i < 1000 && !pair.exists("started"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(pair.exists("started"));
    session.reset();
    EXPECT_TRUE(childGroups().empty()) << "the command outlived its session";
    std::lock_guard lock(waiter.mutex);
    ASSERT_TRUE(waiter.done);
    ASSERT_TRUE(waiter.failure);
    EXPECT_EQ(waiter.failure->code, "translation_cancelled");
}
