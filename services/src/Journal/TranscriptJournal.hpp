#pragma once

// Transcript journals: caption sinks that keep the caption records of a session.
//
// `TranscriptJournal` writes JSON lines (one caption, or one array for a batch holding a managed
// translation) to a file it alone creates (exclusively, mode 0600). Each line is written with one
// write call, so an interruption can only cut the last line; `flush` syncs the file. `exportText`
// turns a journal into a plain-text transcript of its committed captions.
// `StandardOutputJournal` writes one JSON line per caption to standard output.
//
// Errors: ServiceError for the journal's own rules ("journal_open", "journal_size", "journal_phase",
// "journal_truncated", "export_exists", "export_open"); std::system_error for the operating
// system's I/O failures; JsonError for lines that are not captions.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "Async/Async.hpp"
#include "Contracts/SessionContracts.hpp"
#include "Records/CaptionRecords.hpp"

namespace TavikServices {

class TranscriptJournal : public CaptionSink {
public:
    // Creates the journal file; throws "journal_open" when it exists or cannot be created.
    explicit TranscriptJournal(const std::filesystem::path& path);
    ~TranscriptJournal() override;
    TranscriptJournal(const TranscriptJournal&) = delete;
    TranscriptJournal& operator=(const TranscriptJournal&) = delete;

    Async<void> append(std::vector<Caption> captions) override;
    Async<void> flush() override;

    // Writes the text transcript of `input` to the new file `output` and returns the number of
    // trailing bytes of an interrupted last line it discarded (only with `recoverInterruptedTail`).
    // Reads and checks the whole journal before it creates the output.
    static std::uint64_t exportText(const std::filesystem::path& input, const std::filesystem::path& output,
                                    bool recoverInterruptedTail);

    // The longest line (and unterminated tail) an export accepts.
    static constexpr std::size_t maximumTransaction = 64u << 20;

private:
    std::shared_ptr<SerialExecutor> executor_ = SerialExecutor::make();
    int file_ = -1;
};

class StandardOutputJournal : public CaptionSink {
public:
    Async<void> append(std::vector<Caption> captions) override;
    Async<void> flush() override;

private:
    std::shared_ptr<SerialExecutor> executor_ = SerialExecutor::make();
};

// One caption as a journal line's JSON object: snake_case keys in sorted order, no white space.
std::string journalLine(const Caption& caption);

} // namespace TavikServices
