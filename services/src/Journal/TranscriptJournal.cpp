/*
 * Appends captions as JSON lines to a file or to standard output, and turns such a file into a
 * readable transcript. Appending and flushing first move to the journal's own executor, then use
 * the descriptor without suspending again. Export runs synchronously on the caller's thread: it
 * reads lines into a map keyed by caption, sorts the surviving records and writes them to a new
 * file. The destination is created after the whole input has been accepted, so a bad journal
 * leaves no output behind.
 */
#include "Journal/TranscriptJournal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "Foundation/ServiceError.hpp"
#include "Records/RecordCoding.hpp"

namespace TavikServices {
namespace {

// Reads errno, so it must directly follow the failed call, before anything else can change it.
[[noreturn]] void throwSystemError(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Writes all of `bytes` with as few write calls as the system allows (one for a regular file).
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throwSystemError("write");
        }
        // A short write is legal; the loop carries on with the bytes not yet written.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Returns -1 with errno set on failure, leaving the error type to the caller. O_EXCL makes the
// existence check and the creation one atomic step, and it also refuses a symbolic link at that
// path.
int createExclusive(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void syncFile(int fd) {
    if (::fsync(fd) != 0) throwSystemError("fsync");
}

// Closes a descriptor when it goes out of scope.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Keeps a caption or translation on one line, because entryText separates its parts by line ends.
std::string flattened(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// The part of a caption that the transcript needs, kept so that export does not hold whole
// captions in memory.
struct ExportRecord {
    std::uint64_t displayOrder = 0;
    std::uint64_t start = 0;
    std::uint32_t source = 0;
    std::string text;
    std::optional<std::string> translated;
};

// A finished translation shown under its caption: complete, without error, not provisional, not empty.
std::optional<std::string> translationLine(const Caption& caption) {
    const auto& t = caption.translation;
    // An absent `provisional` counts as final.
    if (!t || !t->complete || t->error || t->provisional.value_or(false) || t->text.empty()) return std::nullopt;
    return t->target + ": " + flattened(t->text);
}

std::string entryText(const ExportRecord& record) {
    char prefix[96];
    // `start` counts units of 1/16000 second, so an hour is 57,600,000 and a minute 960,000. For
    // example, 58,576,000 is 3,661 seconds and prints as [01:01:01]. Hours are not wrapped and may
    // take more than two digits.
    const auto hours = static_cast<unsigned long long>(record.start / 57'600'000);
    const auto minutes = static_cast<unsigned long long>((record.start / 960'000) % 60);
    const auto seconds = static_cast<unsigned long long>((record.start / 16'000) % 60);
    std::snprintf(prefix, sizeof prefix, "[%02llu:%02llu:%02llu] [source %u] ", hours, minutes, seconds, record.source);
    std::string entry = prefix;
    entry += record.text;
    entry += '\n';
    if (record.translated) {
        entry += *record.translated;
        entry += '\n';
    }
    entry += '\n';
    return entry;
}

ServiceError transactionTooLarge() { return ServiceError("journal_size", "Journal transaction exceeds 64 MiB"); }

void collect(std::string_view line, std::unordered_map<CaptionKey, ExportRecord>& records) {
    const JSON json = JSON::parse(line);
    std::vector<Caption> captions;
    // The first character tells the two line shapes of append apart: "[" starts a batch, anything
    // else is read as a single caption.
    if (!line.empty() && line.front() == '[') {
        readJson(json, captions);
    } else {
        readJson(json, captions.emplace_back());
    }
    for (auto& caption : captions) {
        if (caption.phase != "committed")
            throw ServiceError("journal_phase", "Export requires committed caption records");
        // A later record with the same key replaces the earlier one, so the transcript shows the
        // last version in the journal.
        records[caption.key] = ExportRecord{caption.displayOrder(), caption.range.start,
                                            static_cast<std::uint32_t>(caption.key.source),
                                            flattened(std::move(caption.text)), translationLine(caption)};
    }
}

} // namespace

std::string journalLine(const Caption& caption) {
    // Going through the JSON value sorts the members by key.
    return JSON::encode(caption).dump();
}

TranscriptJournal::TranscriptJournal(const std::filesystem::path& path) : file_(createExclusive(path)) {
    if (file_ < 0)
        throw ServiceError("journal_open", "Cannot create a new transcript journal; existing files are not overwritten");
}

TranscriptJournal::~TranscriptJournal() {
    if (file_ >= 0) ::close(file_);
}

Async<void> TranscriptJournal::append(std::vector<Caption> captions) {
    co_await switchTo(executor_);
    const bool managed = std::any_of(captions.begin(), captions.end(), [](const Caption& c) {
        return c.translation && c.translation->managed.value_or(false);
    });
    // One managed translation puts the whole batch into a single array line. A write cut short
    // then leaves an unterminated tail that export treats as a unit, never a batch with some
    // captions kept and others lost.
    if (managed) {
        std::string batch = JSON::encode(captions).dump();
        batch += '\n';
        writeAll(file_, batch);
        co_return;
    }
    for (const auto& caption : captions) {
        std::string line = journalLine(caption);
        line += '\n';
        writeAll(file_, line);
    }
}

Async<void> TranscriptJournal::flush() {
    // Shares the executor with append, so the sync does not run in the middle of a batch.
    co_await switchTo(executor_);
    syncFile(file_);
}

std::uint64_t TranscriptJournal::exportText(const std::filesystem::path& input, const std::filesystem::path& output,
                                            bool recoverInterruptedTail) {
    int in;
    do {
        in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    } while (in < 0 && errno == EINTR);
    if (in < 0) throwSystemError("open");
    FileCloser inputCloser{in};

    std::unordered_map<CaptionKey, ExportRecord> records;
    std::string tail;
    std::vector<char> chunk(65'536);
    for (;;) {
        const ssize_t count = ::read(in, chunk.data(), chunk.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            throwSystemError("read");
        }
        if (count == 0) break;
        // Only the new bytes can hold a line end: the tail had none before them.
        std::size_t searchFrom = tail.size();
        tail.append(chunk.data(), static_cast<std::size_t>(count));
        std::size_t consumed = 0;
        // `searchFrom` skips the bytes already searched, while `consumed` marks where the current
        // line starts. With the tail "ab" and new bytes "c\nde", the search starts at 2, finds the
        // end at 3, collects "abc" and leaves "de".
        for (std::size_t end; (end = tail.find('\n', searchFrom)) != std::string::npos; consumed = searchFrom = end + 1) {
            const std::string_view line(tail.data() + consumed, end - consumed);
            if (line.size() > maximumTransaction) throw transactionTooLarge();
            collect(line, records);
        }
        // Erased after the loop, because each `line` is a view into `tail`.
        tail.erase(0, consumed);
        // Bounds memory when no line end arrives; a tail of exactly 67,108,864 bytes still passes.
        if (tail.size() > maximumTransaction) throw transactionTooLarge();
    }
    if (!tail.empty() && !recoverInterruptedTail)
        throw ServiceError("journal_truncated",
                           "Journal has an interrupted final write; use explicit tail recovery to export the valid prefix");
    // The tail is counted but never parsed, even if it happens to be complete JSON.
    const std::uint64_t discarded = tail.size();

    std::error_code exists;
    // symlink_status does not follow links, so a dangling link counts as existing. A failed lookup
    // is refused as well, since its type is not `not_found`. A file that appears after this check
    // still makes createExclusive fail.
    if (std::filesystem::symlink_status(output, exists).type() != std::filesystem::file_type::not_found)
        throw ServiceError("export_exists", "Export destination already exists");
    const int out = createExclusive(output);
    if (out < 0) throw ServiceError("export_open", "Cannot create export destination");
    FileCloser outputCloser{out};

    if (discarded > 0)
        writeAll(out, "[Recovered incomplete journal: discarded " + std::to_string(discarded) + " trailing bytes]\n\n");
    // The pointers stay valid because `records` is not changed after this point.
    std::vector<const ExportRecord*> ordered;
    ordered.reserve(records.size());
    for (const auto& [key, record] : records) ordered.push_back(&record);
    // Equal display orders fall back to the start, then the source, so the output is deterministic.
    std::sort(ordered.begin(), ordered.end(), [](const ExportRecord* a, const ExportRecord* b) {
        return std::tie(a->displayOrder, a->start, a->source) < std::tie(b->displayOrder, b->start, b->source);
    });
    for (const ExportRecord* record : ordered) writeAll(out, entryText(*record));
    // The count is returned only once the transcript has been synced.
    syncFile(out);
    return discarded;
}

// Unlike the file journal, a batch with a managed translation is still written as one line per
// caption.
Async<void> StandardOutputJournal::append(std::vector<Caption> captions) {
    co_await switchTo(executor_);
    for (const auto& caption : captions) {
        std::string line = journalLine(caption);
        line += '\n';
        writeAll(STDOUT_FILENO, line);
    }
}

// append writes straight to the descriptor, so no buffered text waits here.
Async<void> StandardOutputJournal::flush() { co_return; }

} // namespace TavikServices
