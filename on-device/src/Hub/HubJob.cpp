/*
 * Converts download jobs to and from the JSON text of the queue file. Both readers share one
 * decoder for a single entry, which throws on the first thing it cannot read; they differ in what
 * they do with that error. The strict reader lets it end the whole read, while the recovering
 * reader notes it and goes on with the next entry. Phases travel as text through one name table,
 * and retry times are shifted between the Unix epoch and the file's reference date.
 */
#include "Hub/HubJob.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "Records/RecordCoding.hpp"

namespace TavikOnDevice {

using TavikServices::JSON;
using TavikServices::JsonError;
using TavikServices::JsonWriter;
using tavik::platform::Instant;

namespace {

// Indexed by the numeric value of `HubJob::Phase`, so the names must stay in the enum's
// declaration order; a phase added in the middle there needs its name at the same place here.
constexpr std::array<std::string_view, 7> kPhaseNames{"queued",         "downloading", "verifying", "paused",
                                                      "waitingNetwork", "retrying",    "failed"};

// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC, the queue file's reference date.
constexpr double kReferenceDateSinceUnixEpoch = 978307200.0;

// A key that is present with a null value does not count as missing; the null goes to `readJson`
// like other values.
template <class T>
T required(const JSON& object, std::string_view key) {
    const JSON* value = object.find(key);
    if (!value) throw JsonError("queue job: missing key \"" + std::string(key) + "\"");
    T out{};
    try {
        TavikServices::readJson(*value, out);
    } catch (const JsonError&) {
        TavikServices::rethrowJsonAt(key);
    }
    return out;
}

// Absent and null both give nullopt, but a value of the wrong type still throws, so a malformed
// "retryAt" or "detail" makes the entry unreadable.
template <class T>
std::optional<T> optional(const JSON& object, std::string_view key) {
    const JSON* value = object.find(key);
    if (!value || value->isNull()) return std::nullopt;
    return required<T>(object, key);
}

HubJob decodeJob(const JSON& object) {
    if (!object.asObject()) throw JsonError("queue job: expected an object");
    HubJob job;
    job.id = required<std::string>(object, "id");
    auto phaseText = required<std::string>(object, "phase");
    auto phase = hubJobPhase(phaseText);
    if (!phase) throw JsonError("queue job: unknown phase \"" + phaseText + "\"");
    job.phase = *phase;
    job.completed = required<std::int64_t>(object, "completed");
    job.total = required<std::int64_t>(object, "total");
    job.attempt = required<std::int64_t>(object, "attempt");
    // The file's 0 becomes 978307200 seconds since the Unix epoch; `encodeQueue` subtracts the
    // same amount.
    if (auto seconds = optional<double>(object, "retryAt"))
        job.retryAt = Instant::fromSeconds(*seconds + kReferenceDateSinceUnixEpoch);
    job.detail = optional<std::string>(object, "detail");
    return job;
}

} // namespace

HubJob HubJob::queuedFor(std::string id) {
    HubJob job;
    job.id = std::move(id);
    return job;
}

std::string_view rawValue(HubJob::Phase phase) noexcept { return kPhaseNames[static_cast<std::size_t>(phase)]; }

// The index found is the phase's numeric value: "paused" sits at 3, and so does `Phase::paused`.
std::optional<HubJob::Phase> hubJobPhase(std::string_view raw) noexcept {
    for (std::size_t i = 0; i < kPhaseNames.size(); ++i)
        if (kPhaseNames[i] == raw) return static_cast<HubJob::Phase>(i);
    return std::nullopt;
}

std::string encodeQueue(const std::vector<HubJob>& jobs) {
    JsonWriter w;
    w.beginArray();
    for (const HubJob& job : jobs) {
        w.beginObject();
        w.key("id");
        w.value(std::string_view(job.id));
        w.key("phase");
        w.value(rawValue(job.phase));
        w.key("completed");
        w.value(job.completed);
        w.key("total");
        w.value(job.total);
        w.key("attempt");
        w.value(job.attempt);
        if (job.retryAt) {
            w.key("retryAt");
            w.value(job.retryAt->seconds() - kReferenceDateSinceUnixEpoch);
        }
        if (job.detail) {
            w.key("detail");
            w.value(std::string_view(*job.detail));
        }
        w.endObject();
    }
    w.endArray();
    return std::move(w).text();
}

// A parse error is outside the per-entry try and reaches the caller. With readable entries of ids
// a, b, a the jobs are a and b, and `dropped` holds one line starting with "[2]".
RecoveredQueue recoverQueue(std::string_view text) {
    JSON document = JSON::parse(text);
    const JSON::Array* array = document.asArray();
    if (!array) throw JsonError("queue: expected an array");
    RecoveredQueue queue;
    for (std::size_t i = 0; i < array->size(); ++i) {
        const std::string position = "[" + std::to_string(i) + "]";
        try {
            HubJob job = decodeJob((*array)[i]);
            // Compared with the jobs kept so far, so the first readable entry of an id wins and an
            // unreadable one does not block a later good one.
            bool repeated = std::any_of(queue.jobs.begin(), queue.jobs.end(), [&](const HubJob& kept) { return kept.id == job.id; });
            if (repeated) queue.dropped.push_back(position + ": another job of \"" + job.id + "\"");
            else queue.jobs.push_back(std::move(job));
        } catch (const JsonError& error) {
            queue.dropped.push_back(position + ": " + error.what());
        }
    }
    return queue;
}

// Unlike `recoverQueue`, this does not look for repeated ids, and one bad entry discards the
// entries already read.
std::vector<HubJob> decodeQueue(std::string_view text) {
    JSON document = JSON::parse(text);
    const JSON::Array* array = document.asArray();
    if (!array) throw JsonError("queue: expected an array");
    std::vector<HubJob> jobs;
    jobs.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        try {
            jobs.push_back(decodeJob((*array)[i]));
        } catch (const JsonError&) {
            TavikServices::rethrowJsonAt("[" + std::to_string(i) + "]");
        }
    }
    return jobs;
}

} // namespace TavikOnDevice
