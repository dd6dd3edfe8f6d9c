// The download worker: runs one job's installation with retries, and applies its progress.

#include <algorithm>
#include <cmath>

#include "Hub/InstallFailure.hpp"
#include "Hub/ModelHub.hpp"

namespace TavikOnDevice {

using TavikServices::Async;
using TavikServices::CancellationHandler;
using TavikServices::LocalModel;
using TavikServices::TaskCancelled;
using tavik::platform::Duration;
using Phase = HubJob::Phase;

namespace {

// Compared with the attempts already made: a job that fails with `attempt` at 5 is not retried
// again.
constexpr std::int64_t kMaximumRetries = 5;
// Seconds; limits the computed backoff only, not a longer delay requested by the service.
constexpr double kDelayCap = 30.0;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

Duration seconds(double value) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value));
}

} // namespace

// Each pass of the loop is one installation attempt. The job is looked up by id again after every
// suspension, because the queue may have been changed or the job erased while the worker waited.
Async<void> ModelHub::runJob(LocalModel model) {
    const std::string id = model.name();
    for (;;) {
        if (TavikServices::isCancelled() || stopping_) co_return;
        HubJob* job = findJob(id);
        if (!job || job->phase == Phase::paused) co_return;
        // Ending here frees the worker; `networkChanged` queues the job again once the network is
        // back.
        if (!networkAvailable_) {
            willChange();
            job->phase = Phase::waitingNetwork;
            persist();
            co_return;
        }
        willChange();
        job->phase = Phase::downloading;
        job->retryAt.reset();
        // An attempt does not start unless the queue could be written. The failed write has
        // already notified observers through `setFailure`, so the job is looked up afresh before
        // it is marked.
        if (!persist()) {
            willChange();
            if (HubJob* unwritten = findJob(id)) unwritten->phase = Phase::failed;
            co_return;
        }

        // A new token per attempt makes reports still in flight from an earlier attempt
        // recognisably stale in `applyProgress`.
        const std::uint64_t token = ++transferToken_;
        std::weak_ptr<ModelHub> weak = weak_from_this();
        // Reports may come from any thread, so they are posted to the main executor. The weak
        // pointer keeps a late report from extending the hub's life.
        ModelProgressHandler progress = [weak, main = main_, id, token](ModelTransferProgress report) {
            main->post([weak, report, id, token] {
                if (auto hub = weak.lock()) hub->applyProgress(report, id, token);
            });
        };
        std::exception_ptr error;
        try {
            auto installation = spawn(background_, install_(model, root_, std::move(progress)));
            // The installation is a task of its own on the background executor, so cancelling the
            // worker has to be passed on to it.
            CancellationHandler forward([installation] { installation.cancel(); });
            co_await installation.value();
        } catch (...) {
            error = std::current_exception();
        }
        // A worker cancelled just as the installation succeeded leaves the job to its canceller.
        if (!error && TavikServices::isCancelled()) error = std::make_exception_ptr(TaskCancelled());

        if (!error) {
            if (this->job(id)) {
                willChange();
                std::erase_if(jobs_, [&](const HubJob& entry) { return entry.id == id; });
            }
            persist();
            // The worker stays active until this scan ends, so the next job starts after the new
            // model has been looked for on disk.
            co_await refresh(std::nullopt);
            co_return;
        }

        // Whoever cancelled has already set the job's phase or erased it, so nothing is written
        // over that here.
        if (TavikServices::isCancelled() || stopping_) co_return;
        job = findJob(id);
        if (!job || job->phase == Phase::paused) co_return;
        InstallFailure failure = describeInstallFailure(error);
        willChange();
        job->detail = failure.detail;
        // A connection failure while the network is known to be down waits for the network, and
        // costs no attempt.
        if (failure.connection && !networkAvailable_) {
            job->phase = Phase::waitingNetwork;
            persist();
            co_return;
        }
        // An integrity failure is retried only as the job's first retry; after an earlier
        // connection retry it fails at once.
        bool retried = failure.connection || failure.retryDelay || (failure.integrity && job->attempt == 0);
        if (!retried || job->attempt >= kMaximumRetries) {
            job->phase = Phase::failed;
            persist();
            co_return;
        }
        job->attempt += 1;
        // Attempts 1 to 5 give 2, 4, 8, 16 and 30 seconds, the last cut from 32. If the service
        // asks for 45 seconds, 45 is used, and the jitter is added on top.
        double delay = std::min(std::pow(2.0, static_cast<double>(job->attempt)), kDelayCap);
        delay = std::max(delay, failure.retryDelay.value_or(0.0)) + jitter();
        job->phase = Phase::retrying;
        // The wall-clock time is what the job records; the sleep below runs on the continuous
        // clock, so setting the system time does not alter the wait.
        job->retryAt = clocks_.wall->now() + seconds(delay);
        persist();
        try {
            co_await TavikServices::sleepFor(clocks_.continuous, seconds(delay));
        } catch (const TaskCancelled&) {
            co_return;
        }
    }
}

void ModelHub::applyProgress(ModelTransferProgress progress, const std::string& id, std::uint64_t token) {
    // Also drops reports that arrive after the worker has ended, when `activeID_` is empty or
    // names another job.
    if (token != transferToken_ || activeID_ != id) return;
    HubJob* job = findJob(id);
    // A job paused or put back in the queue while the report was under way keeps its phase.
    if (!job || (job->phase != Phase::downloading && job->phase != Phase::verifying)) return;
    const Phase phase = progress.verifying ? Phase::verifying : Phase::downloading;
    const auto now = clocks_.continuous->now();
    // Observers hear at most one update per interval, but a switch of phase at once.
    if (lastProgress_ && now - *lastProgress_ < kProgressInterval && phase == job->phase) return;
    lastProgress_ = now;
    willChange();
    job->completed = progress.completed;
    job->total = progress.total;
    job->phase = phase;
}

} // namespace TavikOnDevice
