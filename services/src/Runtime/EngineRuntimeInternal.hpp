#pragma once

// Shared by the runtime's source files only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Async/Join.hpp"
#include "Runtime/EngineRuntime.hpp"
#include "Runtime/RecogniserPreparation.hpp"
#include "Runtime/RecognitionPace.hpp"

namespace TavikServices {

// One live recogniser of a source. Its identity matters: every activity of a recogniser checks that
// `slots_` still holds its own slot before it acts.
struct EngineRuntime::Slot {
    Slot(ASRSpec spec, std::shared_ptr<ASRSession> backend) : spec(std::move(spec)), backend(std::move(backend)) {}
    ASRSpec spec;
    std::shared_ptr<ASRSession> backend;
    Mailbox<SourceStatus> ready{1}; // the source's status once the engine pumps audio to this session
    Mailbox<bool> wake{1};          // new audio was pushed, or a drain or utterance end began
    std::uint64_t pumpGeneration = 0; // the pump started last; an earlier one stops
    struct Partial {
        std::uint64_t sequence = 0;
        std::uint64_t end = 0;
    };
    std::optional<Partial> partial; // the last result sent, while it is not final
    RecognitionPace pace;
};

// One auxiliary analysis session of a source.
struct EngineRuntime::AuxiliarySlot {
    AuxiliarySlot(std::uint64_t session, std::shared_ptr<AuxiliarySession> backend)
        : session(session), backend(std::move(backend)) {}
    std::uint64_t session;
    std::shared_ptr<AuxiliarySession> backend;
    Mailbox<AuxiliaryInput> inputs{1024};
    Mailbox<bool> consumed{1}; // one input was taken (lock-step feeding of file input)
};

template <class Body> Task<void> EngineRuntime::spawnHere(Body body) { return activities_.start(executor_, std::move(body)); }

// The detached group outlives the runtime while one of its tasks runs, so releasing the runtime
// cancels none of them.
template <class Body> Task<void> EngineRuntime::spawnAway(Body body) {
    return detached_->start(pool_, [group = detached_, body = std::move(body)]() mutable { return body(); });
}

namespace runtime {

inline JSON number(std::uint64_t value) { return JSON::uint(value); }
inline JSON text(std::string value) { return JSON::string(std::move(value)); }
inline JSON command(std::string_view type) { return JSON::string(std::string(type)); }

// Awaits `step` and returns its error, or nullptr. A step that ends well after the calling task was
// cancelled returns TaskCancelled: its caller must not go on as if it had succeeded.
Async<std::exception_ptr> failureOf(Async<void> step);
// How long a recogniser may take over finishing once its source stops, while it makes no progress.
inline constexpr std::chrono::seconds recogniserDeadline{10};
// How long a recogniser may go without progress over one push before it counts as stopped: longer
// than a busy computer holds a working one back.
inline constexpr std::chrono::seconds recogniserStoppedAfter{60};
// The error of a recogniser that missed one of those deadlines.
ServiceError stalled(std::string message);
bool isStall(const std::exception_ptr& error);
// Language evidence counts while it is at most this far (2 s) behind the capture.
inline constexpr std::uint64_t freshEvidenceSamples = 32000;
// The engine asks about evidence only once this much audio (0.6 s) followed it: before, the speech
// it heard may still be going on.
inline constexpr std::uint64_t settledEvidenceSamples = 9600;
// The task from a source map, or an empty handle.
Task<void> taskOf(const std::map<std::uint32_t, Task<void>>& tasks, std::uint32_t source);
// A ServiceError's description, or what() of any other error.
std::string describe(const std::exception_ptr& error);
std::exception_ptr cancellation();

// The engine counts a cancelled translation job among the failed ones and warns
// "translation_failed"; a job the runtime or the user cancelled is no failure to report.
void dropCancelledJobWarning(EngineUpdate& reply);

// Extended grapheme clusters: what a reader counts as characters.
std::size_t characterCount(std::string_view text);
std::string leadingCharacters(std::string_view text, std::size_t count);

} // namespace runtime
} // namespace TavikServices
