#pragma once

// The process's one language probe at a time: runs a probe's work detached from its caller, under a
// deadline, and turns every way it can end (an answer, the deadline, a cancelled caller, another
// probe already running) into exactly one outcome for the caller.
//
// A serialised component. The owner stays busy until the work has really returned, even when the
// caller was answered earlier.

#include <functional>
#include <memory>
#include <optional>

#include "Async/Async.hpp"
#include "Contracts/SessionContracts.hpp"

namespace TavikServices {

class LanguageProbeOwner : public std::enable_shared_from_this<LanguageProbeOwner> {
public:
    // The probe's work; never fails (a failure counts as "insufficient"); may run on any thread.
    using Work = std::function<Async<LanguageSelectionDecision>()>;
    using WaitForDeadline = std::function<Async<void>(Duration)>;

    // The process-wide owner: deadlines on the continuous clock.
    static std::shared_ptr<LanguageProbeOwner> shared();
    // An owner of its own (tests): `executor` runs the owner and the work; the shared pool when null.
    static std::shared_ptr<LanguageProbeOwner> make(WaitForDeadline waitForDeadline, ExecutorRef executor = nullptr);

    // The work's decision; "insufficient" when another probe runs or the deadline comes first.
    // Throws only TaskCancelled, when the caller is cancelled.
    Async<LanguageSelectionDecision> probe(Duration timeout, Work work);

    bool busy() const;

    LanguageProbeOwner(WaitForDeadline waitForDeadline, ExecutorRef executor);

private:
    struct Batch {
        std::uint64_t id = 0;
        Mailbox<LanguageSelectionDecision> result{1};
        Task<void> worker;
        Task<void> deadline;
    };

    static Async<void> runWorker(std::shared_ptr<LanguageProbeOwner> self, std::uint64_t id, Work work);
    static Async<void> runDeadline(std::shared_ptr<LanguageProbeOwner> self, std::uint64_t id, Duration timeout);
    static Async<void> abandonLater(std::shared_ptr<LanguageProbeOwner> self, std::uint64_t id);
    void complete(std::uint64_t id, LanguageSelectionDecision decision);
    void expire(std::uint64_t id);
    void abandon(std::uint64_t id);

    WaitForDeadline waitForDeadline_;
    ExecutorRef base_;
    std::shared_ptr<SerialExecutor> executor_;
    std::optional<Batch> active_;
    std::uint64_t nextId_ = 0;
    mutable std::mutex busyMutex_;
    bool busy_ = false;
};

} // namespace TavikServices
