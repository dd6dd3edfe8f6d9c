/*
 * Reads a sound file in chunks of up to 4,096 frames, converts them to 16 kHz mono and sends them
 * in blocks through a mailbox, each at the moment its last sample would have been captured live.
 * Starting spawns one task that owns a Reading and runs readFile, which drives readAll and,
 * through it, emit. Stopping raises a flag shared with that task and awaits it. The task finishes
 * the mailbox after success and failure alike, so a consumer is not left waiting.
 */
#include "Audio/FileAudioSource.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Async/Executors.hpp"
#include "Async/Sleep.hpp"
#include "Audio/PCMConverter.hpp"

namespace TavikServices {

using namespace tavik::platform;

namespace {

constexpr std::int64_t readFrames = 4096;
constexpr std::uint64_t maxBlock = 1600;

struct Reading {
    std::string path;
    Mailbox<PCMBlock> blocks;
    std::shared_ptr<std::atomic<bool>> stopped;
    ClockRef clock;
    AudioFileOpener opener;
    Instant start;
    // Both counters are in 16 kHz output samples, not file frames; produced is also the timeline
    // position given to the next block.
    std::uint64_t produced = 0;
    std::uint64_t total = 0;
};

// Cuts one converted buffer into paced blocks. A first buffer of 4,096 samples gives blocks of
// 1,600, 1,600 and 896, due 0.1 s, 0.2 s and 0.256 s after the start.
Async<void> emit(Reading& r, const PCMBuffer& buffer) {
    const float* data = buffer.floatChannelData(0);
    if (data == nullptr) throw ServiceError("audio_format", "Expected Float32 output");
    const std::uint64_t frames = buffer.frameLength();
    if (frames == 0 || r.produced >= r.total) co_return;
    std::uint64_t offset = 0;
    do {
        // The last limit drops samples the resampler gives beyond the length computed from the
        // file.
        const std::uint64_t count = std::min({frames - offset, maxBlock, r.total - r.produced});
        // The due time counts from the common start, not from the previous block, so delays do not
        // add up over the file.
        const double due = static_cast<double>(r.produced + count) / 16000.0;
        co_await sleepUntil(r.clock, r.start + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(due)));
        PCMBlock block{r.produced, std::vector<float>(data + offset, data + offset + count)};
        checkCancellation();
        co_await r.blocks.send(std::move(block));
        if (r.produced + count < r.produced) std::abort();
        r.produced += count;
        offset += count;
    } while (offset < frames && r.produced < r.total);
}

// The file and why it cannot be read, so that the user is told which file failed.
ServiceError fileError(const std::string& path, const std::string& why) {
    return ServiceError("audio_file", path + ": " + why, std::nullopt, ServiceError::Arguments{{"file", path}, {"detail", why}});
}

Async<void> readAll(Reading& r) {
    std::string error;
    auto file = r.opener(r.path, error);
    if (!file) throw fileError(r.path, error.empty() ? "Cannot open audio file" : error);
    const AudioFileInfo info = file->info();
    const PCMFormat processing{PCMSampleFormat::float32, info.sampleRate, info.channels, false};
    PCMConverter converter(processing, canonicalFormat());
    r.start = r.clock->now();
    r.produced = 0;
    // For example, 441,000 frames at 44,100 Hz give 160,000 output samples.
    const double total = static_cast<double>(info.frames) * 16000.0 / info.sampleRate;
    // The upper bound is 2^64, where the cast below would be undefined; the negated comparison
    // also rejects NaN.
    if (!(total >= 0.0) || !std::isfinite(total) || total >= 18446744073709551616.0) {
        throw ServiceError("audio_length", "Invalid file duration");
    }
    r.total = static_cast<std::uint64_t>(std::round(total));

    std::vector<float> interleaved(static_cast<std::size_t>(readFrames) * std::max<std::uint32_t>(info.channels, 1));
    // A stop leaves the loop without an error, so the flush after it still runs.
    while (file->position() < info.frames && !r.stopped->load(std::memory_order_acquire)) {
        checkCancellation();
        auto buffer = std::make_shared<PCMBuffer>(processing, static_cast<std::uint32_t>(readFrames));
        if (buffer->floatChannelData(0) == nullptr) {
            throw ServiceError("audio_allocation", "Cannot allocate file input buffer");
        }
        const std::int64_t got = file->read(interleaved.data(), readFrames, error);
        if (got < 0) throw fileError(r.path, error);
        if (got == 0) throw ServiceError("audio_truncated", "Audio file ended before its declared frame count");
        for (std::uint32_t c = 0; c < info.channels; ++c) {
            float* channel = buffer->floatChannelData(c);
            // The file delivers the channels of a frame side by side, while the buffer keeps each
            // channel apart: with two channels, frame 3 of channel 1 comes from index 7.
            for (std::int64_t f = 0; f < got; ++f) channel[f] = interleaved[static_cast<std::size_t>(f) * info.channels + c];
        }
        buffer->setFrameLength(static_cast<std::uint32_t>(got));
        for (auto& out : converter.convert(buffer, false)) co_await emit(r, *out);
    }
    // The resampler still holds the last samples; without this flush the end of the file would be
    // missing.
    for (auto& out : converter.convert(nullptr, true)) co_await emit(r, *out);
}

Async<void> readFile(Reading r) {
    std::exception_ptr failure;
    try {
        co_await readAll(r);
    } catch (...) {
        failure = std::current_exception();
    }
    // The consumer of the blocks and whoever awaits the task get the same error.
    r.blocks.finish(failure);
    if (failure) std::rethrow_exception(failure);
}

} // namespace

FileAudioSource::FileAudioSource(std::string path, Options options) : path_(std::move(path)), options_(std::move(options)) {
    if (!options_.clock) options_.clock = Clock::continuous();
    if (!options_.executor) options_.executor = ThreadPool::shared().executor();
    if (!options_.opener) options_.opener = openSoundFile;
}

Async<void> FileAudioSource::start() {
    std::lock_guard lock(mutex_);
    if (task_ || stopped_->load(std::memory_order_acquire)) {
        throw ServiceError("capture_lifecycle", "Create a new source for each capture session");
    }
    task_ = spawn(options_.executor, readFile(Reading{path_, blocks_, stopped_, options_.clock, options_.opener, {}, 0, 0}));
    co_return;
}

Async<void> FileAudioSource::stop() {
    Task<void> task;
    {
        std::lock_guard lock(mutex_);
        stopped_->store(true, std::memory_order_seq_cst);
        // The task handle is copied so that the lock is released before the wait below.
        task = task_;
    }
    if (!task) {
        blocks_.finish(); // nothing will ever produce: let a waiting consumer see the end
        co_return;
    }
    co_await task.value();
}

} // namespace TavikServices
