#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/Clock.h"

namespace TavikOnDevice {

// One queued model download. `id` is the catalog model's name.
struct HubJob {
    // Declaration order is the raw values' order; the models page keys its texts by raw value.
    enum class Phase { queued, downloading, verifying, paused, waitingNetwork, retrying, failed };

    std::string id;
    Phase phase = Phase::queued;
    std::int64_t completed = 0; // bytes, as last reported by the installation
    std::int64_t total = 0;
    std::int64_t attempt = 0;   // retries made so far
    // When the pending retry starts, on the wall clock (time since the Unix epoch).
    std::optional<tavik::platform::Instant> retryAt;
    std::optional<std::string> detail; // text of the last failure

    // A new job: queued, nothing done yet.
    static HubJob queuedFor(std::string id);

    friend bool operator==(const HubJob&, const HubJob&) = default;
};

// "queued", "downloading", "verifying", "paused", "waitingNetwork", "retrying" or "failed".
std::string_view rawValue(HubJob::Phase phase) noexcept;
// The phase of a raw value; nullopt for any other text.
std::optional<HubJob::Phase> hubJobPhase(std::string_view raw) noexcept;

// The queue file: one compact JSON array of job objects in queue order. "retryAt" is seconds since
// 2001-01-01 00:00:00 UTC; "retryAt" and "detail" are left out when absent.
std::string encodeQueue(const std::vector<HubJob>& jobs);
// Reads a queue file strictly: "id", "phase", "completed", "total" and "attempt" are required, a
// phase outside the seven raw values fails. Throws TavikServices::JsonError.
std::vector<HubJob> decodeQueue(std::string_view text);

// What can be read of a queue file: each entry that cannot be read, or that repeats an id, is left
// out and named in `dropped` (its position and why). Throws TavikServices::JsonError only when the
// text is not one JSON array.
struct RecoveredQueue {
    std::vector<HubJob> jobs;
    std::vector<std::string> dropped;
};
RecoveredQueue recoverQueue(std::string_view text);

} // namespace TavikOnDevice
