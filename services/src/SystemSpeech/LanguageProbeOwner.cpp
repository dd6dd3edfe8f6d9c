/*
 * Runs one piece of probe work at a time and answers its caller through a mailbox. probe() claims
 * active_ on the serial executor, starts the worker on the base executor and the deadline beside
 * it, then waits for the mailbox. The work's end, the deadline and a cancelled caller each hop
 * back to the serial executor and call complete, expire or abandon, so active_ needs no lock. Only
 * complete clears active_, which is how a slow worker keeps later probes out.
 */
#include "SystemSpeech/LanguageProbeOwner.hpp"

namespace TavikServices {
namespace {

LanguageSelectionDecision insufficient() { return LanguageSelectionDecision{LanguageSelectionDecision::Outcome::insufficient, std::nullopt}; }

} // namespace

LanguageProbeOwner::LanguageProbeOwner(WaitForDeadline waitForDeadline, ExecutorRef executor)
    : waitForDeadline_(std::move(waitForDeadline)), base_(executor ? std::move(executor) : ThreadPool::shared().executor()),
      executor_(SerialExecutor::over(base_)) {}

std::shared_ptr<LanguageProbeOwner> LanguageProbeOwner::shared() {
    static const std::shared_ptr<LanguageProbeOwner> owner = make([](Duration timeout) {
        return sleepFor(tavik::platform::Clock::continuous(), timeout);
    });
    return owner;
}

std::shared_ptr<LanguageProbeOwner> LanguageProbeOwner::make(WaitForDeadline waitForDeadline, ExecutorRef executor) {
    return std::make_shared<LanguageProbeOwner>(std::move(waitForDeadline), std::move(executor));
}

bool LanguageProbeOwner::busy() const {
    std::lock_guard lock(busyMutex_);
    return busy_;
}

Async<LanguageSelectionDecision> LanguageProbeOwner::probe(Duration timeout, Work work) {
    auto self = shared_from_this();
    co_await switchTo(executor_);
    checkCancellation();
    if (active_) co_return insufficient();
    Batch batch;
    batch.id = ++nextId_;
    const std::uint64_t id = batch.id;
    Mailbox<LanguageSelectionDecision> result = batch.result;
    // The work is detached from the caller; the deadline follows the caller's task.
    batch.worker = spawn(base_, runWorker(self, id, std::move(work)));
    batch.deadline = spawnChild(executor_, runDeadline(self, id, timeout));
    // Nothing suspends between the check of active_ and this line, so two probes cannot both claim
    // it. A worker that ends at once still waits for the serial executor before complete looks for
    // its batch.
    active_ = std::move(batch);
    {
        std::lock_guard lock(busyMutex_);
        busy_ = true;
    }
    std::optional<LanguageSelectionDecision> value;
    {
        // The handler may run outside the serial executor, so it wakes the caller through its own
        // mailbox handle and leaves active_ to abandon.
        CancellationHandler onCancel([result, self, id] {
            result.cancel();
            spawn(self->executor_, abandonLater(self, id));
        });
        value = co_await result.next();
    }
    // A cancelled caller leaves here by exception instead of taking the missing value for
    // "insufficient".
    checkCancellation();
    co_return value ? *value : insufficient();
}

Async<void> LanguageProbeOwner::runWorker(std::shared_ptr<LanguageProbeOwner> self, std::uint64_t id, Work work) {
    LanguageSelectionDecision decision = insufficient();
    try {
        decision = co_await work();
    } catch (...) {
        // A cancelled or failed work still frees the owner.
    }
    co_await switchTo(self->executor_);
    self->complete(id, std::move(decision));
}

Async<void> LanguageProbeOwner::runDeadline(std::shared_ptr<LanguageProbeOwner> self, std::uint64_t id, Duration timeout) {
    try {
        co_await self->waitForDeadline_(timeout);
    } catch (...) {
        co_return;
    }
    co_await switchTo(self->executor_);
    self->expire(id);
}

Async<void> LanguageProbeOwner::abandonLater(std::shared_ptr<LanguageProbeOwner> self, std::uint64_t id) {
    self->abandon(id);
    co_return;
}

void LanguageProbeOwner::complete(std::uint64_t id, LanguageSelectionDecision decision) {
    if (!active_ || active_->id != id) return;
    active_->deadline.cancel();
    // After expire or abandon the mailbox is already closed; whatever offer throws is dropped so
    // that the steps below still free the owner.
    try {
        active_->result.offer(std::move(decision));
    } catch (...) {
    }
    active_->result.finish();
    active_.reset();
    std::lock_guard lock(busyMutex_);
    busy_ = false;
}

// The id guards against a late deadline: if batch 4's fires while batch 5 is active, it returns
// without touching batch 5. The worker is only asked to stop here, and active_ stays set until its
// complete arrives.
void LanguageProbeOwner::expire(std::uint64_t id) {
    if (!active_ || active_->id != id) return;
    try {
        active_->result.offer(insufficient());
    } catch (...) {
    }
    active_->result.finish();
    active_->worker.cancel();
}

void LanguageProbeOwner::abandon(std::uint64_t id) {
    if (!active_ || active_->id != id) return;
    active_->result.cancel();
    active_->worker.cancel();
    active_->deadline.cancel();
}

} // namespace TavikServices
