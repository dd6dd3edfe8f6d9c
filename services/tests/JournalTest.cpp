/*
 * Checks the transcript journal from both ends: captions appended to a new file, and that file
 * exported as readable text. Tests fill a journal either through append or by writing raw bytes
 * built with journalLine, which lets them form cut or invalid files. They then compare the
 * exported text, the count of discarded bytes or the error code. Every fixture test works in its
 * own temporary folder, because neither a journal nor an export may replace an existing file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Foundation/ServiceError.hpp"
#include "Journal/TranscriptJournal.hpp"
#include "Records/Json.hpp"
#include "test_support/TemporaryFolder.hpp"

namespace TavikServices {
namespace {

namespace fs = std::filesystem;

class JournalTest : public ::testing::Test {
protected:
    fs::path path(const char* name) const { return dir_ / name; }

    // Binary mode keeps the bytes as they are on disk, so the text and length comparisons are
    // exact.
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static void write(const fs::path& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary) << bytes;
    }

    // Runs the asynchronous append on a new serial executor and blocks in get() until it ends. The
    // wait lets the caller read the file straight afterwards, and it keeps the captured journal
    // reference valid. The lambda is mutable so that it can move its captions out.
    static void append(TranscriptJournal& journal, std::vector<Caption> captions) {
        spawn(SerialExecutor::make(), [&journal, captions = std::move(captions)]() mutable {
            return journal.append(std::move(captions));
        }).get();
    }

    // Reduces an export to one comparable word: the service error's code, "json" for a JsonError,
    // or "none" on success. Other exceptions pass through and fail the test.
    static std::string exportError(const fs::path& in, const fs::path& out, bool recover) {
        try {
            TranscriptJournal::exportText(in, out, recover);
        } catch (const ServiceError& error) {
            return error.code();
        } catch (const JsonError&) {
            return "json";
        }
        return "none";
    }

    // Must stay above dir_, which is initialised from it; members are built in declaration order.
    tavik::test_support::TemporaryFolder folder_{"tavik-journal"};
    fs::path dir_ = folder_.path();
};

// Builds a caption lasting one second, as ranges count 16,000 units per second. The 2 that opens
// the key is what exports print as "source 2".
Caption caption(std::uint64_t segment, std::string text, std::uint64_t start, std::string phase = "committed") {
    Caption c;
    c.key = {2, 1, segment};
    c.ordinal = segment;
    c.range = {start, start + 16'000};
    c.locale = "en-US";
    c.text = std::move(text);
    c.phase = std::move(phase);
    return c;
}

// Starts out complete and without an error, so an export prints it; tests then change single
// fields to see what suppresses it.
Translation translation(std::string text) {
    Translation t;
    t.target = "de";
    t.text = std::move(text);
    t.complete = true;
    return t;
}

// Counts line ends, so a last line without one is not included.
std::size_t lineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST_F(JournalTest, CreatesOnlyNewFilesWithOwnerOnlyAccess) {
    { TranscriptJournal journal(path("new.jsonl")); }
    struct stat info {};
    ASSERT_EQ(::stat(path("new.jsonl").c_str(), &info), 0);
    // The mask drops the file type bits and leaves only the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    write(path("old.jsonl"), "keep me");
    try {
        TranscriptJournal journal(path("old.jsonl"));
        FAIL() << "an existing file was opened";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.code(), "journal_open");
        EXPECT_EQ(error.message(), "Cannot create a new transcript journal; existing files are not overwritten");
    }
    // The refused open must not have truncated the file either.
    EXPECT_EQ(read(path("old.jsonl")), "keep me");
    EXPECT_THROW(TranscriptJournal(path("missing/dir.jsonl")), ServiceError);
}

TEST_F(JournalTest, BatchesAreOneLineOnlyWithAManagedTranslation) {
    TranscriptJournal journal(path("j.jsonl"));
    // No caption here has a managed translation, so each gets its own line.
    append(journal, {caption(1, "a", 0), caption(2, "b", 0), caption(3, "c", 0)});
    EXPECT_EQ(lineCount(read(path("j.jsonl"))), 3u);

    auto managed = caption(5, "e", 0);
    managed.translation = translation("E");
    managed.translation->managed = true;
    // One managed translation is enough to put the whole batch on a single line as an array: three
    // earlier lines plus one make four. The empty batch that follows adds nothing.
    append(journal, {caption(4, "d", 0), managed, caption(6, "f", 0)});
    append(journal, {});
    const std::string text = read(path("j.jsonl"));
    EXPECT_EQ(lineCount(text), 4u);
    // The search starts before the closing line end; from the very end it would find that one and
    // leave an empty string.
    const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_EQ(last.front(), '[');
    // Lines are compact, with sorted snake_case keys.
    EXPECT_EQ(text.substr(0, text.find('\n')).rfind("{\"alignment_revision\":0,\"asr_sequence\":0,", 0), 0u);
}

TEST_F(JournalTest, ExportsTheLatestCommittedRevisionPerCaption) {
    {
        TranscriptJournal journal(path("j.jsonl"));
        // 59,568,000 / 16,000 is 3,723 seconds, printed as 01:02:03. The line breaks in both texts
        // come out as spaces.
        auto translated = caption(2, "Hello\nworld", 59'568'000);
        translated.translation = translation("Hallo\nWelt");
        // 5,760,000,000 / 16,000 is 360,000 seconds, or 100 hours, so the hour field grows beyond
        // two digits.
        auto provisional = caption(3, "late", 5'760'000'000);
        provisional.translation = translation("spät");
        provisional.translation->provisional = true;
        // Caption 2 is written before caption 1 and again in the next batch. The export must put
        // caption 1 first and keep only the later text of caption 2.
        append(journal, {caption(2, "draft", 59'568'000), caption(1, "first", 0)});
        append(journal, {translated, provisional});
        spawn(SerialExecutor::make(), [&journal] { return journal.flush(); }).get();
    }
    EXPECT_EQ(TranscriptJournal::exportText(path("j.jsonl"), path("out.txt"), false), 0u);
    EXPECT_EQ(read(path("out.txt")),
              "[00:00:00] [source 2] first\n\n"
              "[01:02:03] [source 2] Hello world\nde: Hallo Welt\n\n"
              "[100:00:00] [source 2] late\n\n");
    struct stat info {};
    ASSERT_EQ(::stat(path("out.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // An existing destination is never overwritten.
    EXPECT_EQ(exportError(path("j.jsonl"), path("out.txt"), false), "export_exists");
}

TEST_F(JournalTest, TranslationLineNeedsAFinishedNonEmptyTranslation) {
    struct Case {
        const char* name;
        void (*change)(Translation&);
    };
    // Each change spoils one property of a printable translation. The caption's own text must
    // still be exported, without the "de:" line.
    const Case cases[] = {
        {"provisional", [](Translation& t) { t.provisional = true; }},
        {"failed", [](Translation& t) { t.error = "google_http"; }},
        {"incomplete", [](Translation& t) { t.complete = false; }},
        {"empty", [](Translation& t) { t.text.clear(); }},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto in = dir_ / ("in" + std::to_string(index) + ".jsonl");
        // The index moves on only here, so both names share a number. Fresh names are needed
        // because an export refuses an existing destination.
        const auto out = dir_ / ("out" + std::to_string(index++) + ".txt");
        auto record = caption(1, "Hi", 0);
        record.translation = translation("Hallo");
        c.change(*record.translation);
        write(in, journalLine(record) + "\n");
        TranscriptJournal::exportText(in, out, false);
        EXPECT_EQ(read(out), "[00:00:00] [source 2] Hi\n\n");
    }
}

TEST_F(JournalTest, InterruptedTailNeedsExplicitRecovery) {
    const std::string complete = journalLine(caption(1, "kept", 0)) + "\n";
    // Keeps 25 bytes and no line end, like a write that stopped halfway.
    const std::string cut = journalLine(caption(2, "lost", 16'000)).substr(0, 25);
    write(path("j.jsonl"), complete + cut);
    EXPECT_EQ(exportError(path("j.jsonl"), path("out.txt"), false), "journal_truncated");
    // The refused export leaves no file behind, so the recovery below can use the same
    // destination.
    EXPECT_FALSE(fs::exists(path("out.txt")));
    // The result is the number of bytes dropped, which the heading of the exported text repeats.
    EXPECT_EQ(TranscriptJournal::exportText(path("j.jsonl"), path("out.txt"), true), 25u);
    EXPECT_EQ(read(path("out.txt")),
              "[Recovered incomplete journal: discarded 25 trailing bytes]\n\n[00:00:00] [source 2] kept\n\n");
}

TEST_F(JournalTest, BadJournalsLeaveNoOutput) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* code;
    };
    // The first row is well-formed JSON with a phase the journal does not accept; the other two
    // fail while being read as captions.
    const Case cases[] = {
        {"final caption", journalLine(caption(1, "x", 0, "final")) + "\n", "journal_phase"},
        {"empty line", "\n", "json"},
        {"not a caption", "{\"text\":1}\n", "json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(path("bad.jsonl"), c.bytes);
        // Recovery is on, yet these still fail: it forgives an unterminated tail, not a bad
        // complete line.
        EXPECT_EQ(exportError(path("bad.jsonl"), path("out.txt"), true), c.code);
        EXPECT_FALSE(fs::exists(path("out.txt")));
    }
}

TEST_F(JournalTest, LinesOverSixtyFourMebibytesAreRefused) {
    // One byte over the limit, without a line end, so it is refused as an unterminated tail.
    write(path("big.jsonl"), std::string(TranscriptJournal::maximumTransaction + 1, ' '));
    // Recovery does not lift the size limit, so the tail is refused rather than discarded.
    EXPECT_EQ(exportError(path("big.jsonl"), path("out.txt"), true), "journal_size");
    // The same with a line end: a complete line that is too long.
    std::ofstream(path("big.jsonl"), std::ios::app) << '\n';
    EXPECT_EQ(exportError(path("big.jsonl"), path("out.txt"), true), "journal_size");
    EXPECT_FALSE(fs::exists(path("out.txt")));
}

TEST_F(JournalTest, EmptyJournalExportsAnEmptyText) {
    write(path("empty.jsonl"), "");
    // No bytes means no cut tail, so the export succeeds without recovery and reports nothing
    // discarded.
    EXPECT_EQ(TranscriptJournal::exportText(path("empty.jsonl"), path("out.txt"), false), 0u);
    EXPECT_EQ(read(path("out.txt")), "");
}

TEST(StandardOutputJournal, WritesOneLinePerCaptionEvenInABatch) {
    StandardOutputJournal journal;
    auto managed = caption(2, "b", 0);
    managed.translation = translation("B");
    managed.translation->managed = true;
    ::testing::internal::CaptureStdout();
    // The same batch would be one array line in a file; here it must stay two separate objects.
    // get() waits for the output before the capture is read.
    spawn(SerialExecutor::make(), [&journal, managed] { return journal.append({caption(1, "a", 0), managed}); }).get();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, journalLine(caption(1, "a", 0)) + "\n" + journalLine(managed) + "\n");
}

} // namespace
} // namespace TavikServices
