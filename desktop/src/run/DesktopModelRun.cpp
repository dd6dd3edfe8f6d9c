// A session run of the desktop model: the run task, the stop task, the snapshot intake with its
// expiry timer, the callbacks of a run and the microphone monitor.

#include "model/DesktopModel.hpp"

#include "Audio/SystemAudioDriver.hpp"
#include "Engine/SnapshotObserver.hpp"

namespace TavikDesktop {

using namespace TavikServices;
using TavikSession::PreparedSession;
using TavikSession::SessionConfiguration;

namespace {

// Used for the observer and for the last read at the end of a run, so both ask for the same length
// of history.
constexpr std::int64_t observerHistory = 200;

// Awaits a task's end, ignoring how it ended.
Async<void> settle(Task<void> task) {
    // The observer task is still empty when a run fails between preparing its session and starting
    // the observer.
    if (!task) co_return;
    try {
        co_await task.value();
    } catch (...) {
    }
}

} // namespace

// True during startup alone: once the state is running this gives false, so later steps need a
// test of their own.
bool DesktopModel::runIsCurrent(std::uint64_t generation) const {
    return generation_ == generation && state_ == DesktopState::preparing && !quitting_;
}

// Takes one run from microphone access through resources, session and capture to its cleanup. The
// strong reference keeps the model alive until the cleanup is over. Errors are stored instead of
// leaving the coroutine, because co_await is not allowed inside a catch handler and the cleanup
// has to wait for several things.
Async<void> DesktopModel::runSession(std::weak_ptr<DesktopModel> weak, SessionConfiguration configuration,
                                     std::uint64_t generation, bool originalOnly) {
    auto model = weak.lock();
    if (!model) co_return;
    // Needed after a co_await: while the run was suspended, the user may have stopped it or a
    // newer generation may have begun. It then ends as a cancelled run.
    auto ensureCurrent = [&] {
        checkCancellation();
        if (!model->runIsCurrent(generation)) throw TaskCancelled();
    };
    const bool live = configuration.usesMicrophone();
    std::shared_ptr<PreparedSession> session;
    std::shared_ptr<SnapshotObserver> observer;
    Task<void> observerTask;
    std::exception_ptr failure;
    std::exception_ptr finishError;
    // Tells the cleanup whether finish was already called, so that a session is not finished twice
    // from here.
    bool finished = false;

    try {
        if (live) co_await model->access_->ensureMicrophoneAccess();
        ensureCurrent();
        model->startupStage_ = StartupStage::connecting;
        model->refreshShortcutFeedback();
        model->signal();

        // The resources are prepared in a task of their own; its outcome arrives through a mailbox
        // whose wait ends when the run task is cancelled.
        Mailbox<bool> ready(1);
        auto localization = model->localization();
        auto stage = model->stageCallback(generation);
        auto prepareResources = model->prepareResources_;
        // The task takes copies and reports through the mailbox alone: a value for success, the
        // exception for a failure. The run can therefore stop waiting without waiting for the
        // preparation to end.
        Task<void> resources = model->onMain([prepareResources, configuration, localization, stage, ready]() -> Async<void> {
            try {
                auto preparing = prepareResources(configuration, localization, stage);
                co_await std::move(preparing);
                checkCancellation();
                ready.offer(true);
                ready.finish();
            } catch (...) {
                ready.finish(std::current_exception());
            }
        });
        std::optional<bool> prepared;
        std::exception_ptr resourceError;
        try {
            // Lives just for the wait below; cancelling the run cancels the mailbox and so ends
            // next().
            CancellationHandler onCancel([ready] { ready.cancel(); });
            prepared = co_await ready.next();
        } catch (...) {
            // Kept for later, so that the resource task is cancelled and language support is read
            // again before the error goes on.
            resourceError = std::current_exception();
        }
        resources.cancel();
        // The preparation may have installed a pair or a speech model, whatever its outcome.
        model->rereadLanguageSupport();
        if (resourceError) std::rethrow_exception(resourceError);
        // The mailbox ended without a value or an error, which is treated as a cancellation.
        if (!prepared) throw TaskCancelled();

        ensureCurrent();
        // The preparation may have moved the stage through stageCallback. Set back here, a failure
        // from now on is recorded by reportFailure as one of connecting, not of the last resource
        // stage.
        model->startupStage_ = StartupStage::connecting;
        model->refreshShortcutFeedback();
        model->signal();

        auto models = model->registry_.obtain(model->preferences_.cachePath);
        auto preparing = model->prepare_(configuration, models, model->speechActivityCallback(generation),
                                         model->audioSkippedCallback(generation),
                                         model->translationFailedCallback(generation),
                                         model->recognitionLaggingCallback(generation));
        // Stored before the check below, so that a run found to be outdated still finishes and
        // closes its session in the cleanup.
        session = co_await std::move(preparing);
        model->session_ = session;
        ensureCurrent();

        observer = std::make_shared<SnapshotObserver>(session->core(), observerHistory);
        // Observing begins before start(), so the first snapshots of the session have a reader.
        observerTask = model->onMain(observeSnapshots(observer, weak, generation));
        model->access_->beginSystemCheck(configuration);
        co_await session->start();
        checkCancellation();
        // A stop during start() has moved the state away from preparing; without this test the run
        // would set it back to running.
        if (model->state_ != DesktopState::preparing) throw TaskCancelled();
        if (configuration.usesSystemAudio()) model->access_->markConnected();
        // Comes before the monitor, which ends itself when it finds another state, and lets in the
        // speech and translation callbacks, which are ignored until now.
        model->setState(DesktopState::running);
        model->startMicrophoneMonitor(configuration);
        co_await session->wait();
        model->microphoneMonitor_.cancel();
        model->microphoneMonitor_ = {};
        try {
            // True when the session ended by itself, false when the run was cancelled or the
            // program is quitting; stopSession passes its `drain` in the same place.
            co_await session->finish(!isCancelled() && !model->quitting_);
        } catch (...) {
            // Kept apart from `failure`: an error while finishing goes to the console and is not
            // shown as the reason the session stopped.
            finishError = std::current_exception();
        }
        finished = true;
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        // Has to come before the state is set to paused below, because it reads state_ to tell a
        // startup failure from a later one.
        model->reportFailure(failure, isCancelled(), originalOnly, configuration);
        model->microphoneMonitor_.cancel();
        model->microphoneMonitor_ = {};
        if (session && !finished) {
            try {
                co_await session->finish(false);
            } catch (...) {
                finishError = std::current_exception();
            }
        }
    }

    if (session) {
        if (finishError) model->environment_.diagnostics->console("cleanup: " + errorDescription(finishError));
        // The observer may not have delivered the newest snapshot yet, so it is read directly
        // while the core is still open. If it was delivered, applySnapshot drops it by its
        // version.
        if (!model->quitting_) {
            std::optional<EngineSnapshot> last;
            try {
                auto core = session->core();
                // The coroutine reads `core` from the lambda object, so `read` must stay a named
                // local that outlives the await; a temporary lambda would be gone when the
                // coroutine resumes.
                auto read = [core]() -> Async<EngineSnapshot> { co_return core->snapshot(observerHistory); };
                auto reading = runOn(model->environment_.background, read());
                last = co_await std::move(reading);
            } catch (...) {
            }
            if (last) model->applySnapshot(*last);
        }
        if (observer) {
            // The observer is cancelled and the core closed before the waits, so that they wait
            // for something already told to end.
            observer->cancel();
            session->core()->close();
            co_await observer->wait();
        } else {
            session->core()->close();
        }
        co_await settle(observerTask);
    }

    // The summary is for the console alone, and an error in making it is ignored.
    if (auto models = model->registry_.models()) {
        std::optional<std::string> summary;
        try {
            auto summarising = runOn(model->environment_.background, models->memorySummary());
            summary = co_await std::move(summarising);
        } catch (...) {
        }
        if (summary) model->environment_.diagnostics->console("session ended; " + *summary);
    }
    model->access_->cancelSystemCheck();
    // A newer run may already have chosen its own application, which must not be cleared by the
    // end of this one.
    if (model->generation_ == generation) model->capturedApplication_.reset();
    model->session_.reset();
    // With a stop under way, stopSession sets paused itself once this task has ended; setting it
    // here would announce the pause too early.
    if (!model->quitting_ && !model->stopTask_) model->setState(DesktopState::paused);
}

void DesktopModel::reportFailure(const std::exception_ptr& error, bool cancelled, bool originalOnly,
                                 const SessionConfiguration& configuration) {
    // The end of a run that was cancelled, is being paused or belongs to a quitting program is
    // expected and leaves no notice.
    if (cancelled || isCancellation(error) || state_ == DesktopState::pausing || quitting_) return;
    // The captured application going away is handled as an event of its own, without a notice or a
    // diagnostic code from here.
    if (isCapturedApplicationEnd(error)) {
        if (capturedApplication_) capturedApplicationEnded();
        return;
    }
    std::exception_ptr reported = error;
    const StartupResourceFailure* resourceFailure = nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const StartupResourceFailure& failure) {
        resourceFailure = &failure;
        // The notice and the diagnostic code describe the cause inside the wrapper, while the
        // console line at the end describes the error as it arrived.
        reported = failure.cause;
        notice_ = DesktopIssue::from(reported);
        if (state_ == DesktopState::preparing) startupFailureStage_ = startupStage_;
        // Going on without translation is offered when a translation resource failed and this run
        // was not already without it.
        canUseOriginalOnly_ = failure.translation && !originalOnly;
    } catch (...) {
        notice_ = DesktopIssue::from(reported);
        if (state_ == DesktopState::preparing) startupFailureStage_ = startupStage_;
        canUseOriginalOnly_ = false;
        // Reached for errors outside resource preparation, so a failed preparation is not recorded
        // as a capture failure.
        access_->recordCaptureFailure(reported, configuration);
    }
    (void)resourceFailure;
    std::string code = "unknown";
    try {
        // An exception_ptr shows its type only when rethrown. An error that is not a ServiceError
        // keeps the code "unknown".
        std::rethrow_exception(reported);
    } catch (const ServiceError& serviceError) {
        code = serviceError.diagnosticCode();
    } catch (...) {
    }
    environment_.diagnostics->sessionStopped(code);
    environment_.diagnostics->console("session stopped: " + errorDescription(error));
}

// Finishes the session first and then waits for the run task, so paused is set after runSession
// has done its cleanup. An error from finish is ignored, as the wait must follow in either case.
Async<void> DesktopModel::stopSession(std::shared_ptr<PreparedSession> session, bool drain, Task<void> runTask,
                                      std::weak_ptr<DesktopModel> weak) {
    if (session) {
        try {
            co_await session->finish(drain);
        } catch (...) {
        }
    }
    co_await settle(runTask);
    if (auto model = weak.lock()) {
        // Cleared before the state changes, so whoever reacts to paused no longer finds a stop
        // under way.
        model->stopTask_ = {};
        if (!model->quitting_) model->setState(DesktopState::paused);
    }
}

// Runs until the observer gives no more snapshots. The model is locked anew for each one, so a
// waiting loop does not keep it alive, and a snapshot of an older generation is dropped.
Async<void> DesktopModel::observeSnapshots(std::shared_ptr<SnapshotObserver> observer, std::weak_ptr<DesktopModel> weak,
                                           std::uint64_t generation) {
    try {
        while (auto snapshot = co_await observer->snapshots().next()) {
            auto model = weak.lock();
            if (model && model->generation_ == generation && !model->quitting_) model->applySnapshot(*snapshot);
        }
    } catch (const std::exception& error) {
        auto model = weak.lock();
        // With the model gone, the line goes to a default sink instead.
        auto sink = model ? model->environment_.diagnostics : std::make_shared<const DiagnosticSink>();
        sink->console("snapshot observer stopped: " + errorDescription(error));
        if (model) model->stop(false);
    }
}

void DesktopModel::applySnapshot(const EngineSnapshot& snapshot) {
    // Equal versions are dropped too: the last read in runSession may bring the snapshot the
    // observer has just delivered.
    if (snapshot_ && snapshot_->version >= snapshot.version) return;
    std::optional<EngineSnapshot> previous = snapshot_;
    // Taken before anything below can change them; the comparison at the end shows whether the
    // overlay was affected.
    const std::uint64_t revisions = visibilityRevision_ + previewRevision_;
    const std::uint64_t beforeExpiry = lifetime_.version;
    const double time = now();
    const double linger = preferences_.appearance.lingerSeconds;
    // Expiry comes before the update and uses the same time, so that afterExpiry shows what ran
    // out and not what the new snapshot or the history limit changed.
    lifetime_.expire(time, linger);
    const std::uint64_t afterExpiry = lifetime_.version;
    lifetime_.limitHistory(preferences_.appearance.historyLimit);
    lifetime_.update(snapshot, time, linger);
    snapshot_ = snapshot;
    scheduleExpiry();
    updateOverlayVisibility();
    // A captions change needs an earlier snapshot with the same sources and target, nothing
    // expired and no new visibility or preview revision. The first snapshot is therefore signalled
    // as immediate.
    const bool captionsOnly = previous && previous->sources == snapshot.sources && previous->target == snapshot.target &&
                              visibilityRevision_ + previewRevision_ == revisions && afterExpiry == beforeExpiry;
    signal(captionsOnly ? Change::captions : Change::immediate);
}

// Sleeps until the deadline, expires what is due and schedules the next timer. It holds the clock
// and a weak reference while asleep, so a pending timer does not keep the model alive.
Async<void> DesktopModel::expiryTimer(std::weak_ptr<DesktopModel> weak, double deadline) {
    tavik::platform::ClockRef clock;
    double wait = 0;
    {
        auto model = weak.lock();
        if (!model) co_return;
        clock = model->environment_.continuous;
        // A deadline already passed gives a wait of 0, not a negative one.
        wait = std::max(deadline - model->now(), 0.0);
    }
    try {
        // Rounded up: a wait cut short by a nanosecond would wake before the deadline, to expire nothing.
        co_await sleepFor(clock, std::chrono::ceil<Duration>(std::chrono::duration<double>(wait)));
    } catch (...) {
        // A timer whose sleep was cut short changes nothing and does not schedule another.
        co_return;
    }
    auto model = weak.lock();
    if (!model) co_return;
    model->lifetime_.expire(model->now(), model->preferences_.appearance.lingerSeconds);
    model->updateOverlayVisibility();
    model->signal();
    model->scheduleExpiry();
}

std::function<void(StartupStage)> DesktopModel::stageCallback(std::uint64_t generation) {
    std::weak_ptr<DesktopModel> weak = weak_from_this();
    // Writes to the model directly, where the speech callback posts to main first, so it must be
    // called on main; runSession starts the preparation through onMain for this. A stage that
    // arrives after startup or from a cancelled task is ignored.
    return [weak, generation](StartupStage stage) {
        auto model = weak.lock();
        if (!model || model->generation_ != generation || model->state_ != DesktopState::preparing || isCancelled())
            return;
        model->startupStage_ = stage;
        model->refreshShortcutFeedback();
        model->signal();
    };
}

EngineRuntime::SpeechActivityCallback DesktopModel::speechActivityCallback(std::uint64_t generation) {
    std::weak_ptr<DesktopModel> weak = weak_from_this();
    auto main = environment_.main;
    return [weak, generation, main](const SpeechActivity& activity) {
        // The activity is copied into the posted work, because the reference may not last until
        // main runs it. The generation and state are tested there, as the run may have ended in
        // between.
        main->post([weak, generation, activity] {
            auto model = weak.lock();
            if (!model || model->generation_ != generation || model->state_ != DesktopState::running) return;
            const double time = model->now();
            const std::uint64_t version = model->lifetime_.version;
            model->lifetime_.expire(time, model->preferences_.appearance.lingerSeconds);
            model->lifetime_.noteSpeechActivity(activity.source, activity.session, activity.observedAt, time);
            // Activity that leaves the lifetime version as it was causes no redraw, but the expiry
            // timer is still set again below.
            if (model->lifetime_.version != version) {
                model->updateOverlayVisibility();
                model->signal();
            }
            model->scheduleExpiry();
        });
    };
}

std::uint64_t DesktopModel::skippedSeconds(SampleRange range) noexcept {
    if (range.end < range.start) return 0;
    const std::uint64_t samples = range.end - range.start;
    // Rounds up at 16000 samples a second: 40000 samples are 2 full seconds and a rest, so 3;
    // 32000 are exactly 2. An empty or reversed range gives 0.
    return samples / 16000 + (samples % 16000 != 0 ? 1 : 0);
}

EngineRuntime::AudioSkipped DesktopModel::audioSkippedCallback(std::uint64_t generation) {
    std::weak_ptr<DesktopModel> weak = weak_from_this();
    auto main = environment_.main;
    return [weak, generation, main](std::uint32_t, SampleRange range) -> Async<void> {
        // The captures are read after this switch, so the callback object has to outlive the
        // coroutine it returned.
        co_await switchTo(main);
        if (auto model = weak.lock())
            model->showRunNotice(generation, DesktopIssue{"soniox_audio_skipped", {{"seconds", std::to_string(skippedSeconds(range))}}});
    };
}

void DesktopModel::showRunNotice(std::uint64_t generation, DesktopIssue notice) {
    // Allows preparing as well as running, unlike the translation callback, and drops a notice
    // from an earlier run.
    if (generation_ != generation || (state_ != DesktopState::running && state_ != DesktopState::preparing)) return;
    notice_ = std::move(notice);
    signal();
}

EngineRuntime::TranslationFailed DesktopModel::translationFailedCallback(std::uint64_t generation) {
    std::weak_ptr<DesktopModel> weak = weak_from_this();
    auto main = environment_.main;
    return [weak, generation, main](std::exception_ptr error) {
        // Tested before posting: a translation cancelled along with its session is no failure to
        // show. Other errors set a notice and the run goes on.
        if (isCancellation(error)) return;
        main->post([weak, generation, error] {
            auto model = weak.lock();
            if (!model || model->generation_ != generation || model->state_ != DesktopState::running) return;
            model->notice_ = DesktopIssue::from(error);
            model->signal();
        });
    };
}

void DesktopModel::startMicrophoneMonitor(const SessionConfiguration& configuration) {
    if (!configuration.usesMicrophone()) return;
    // Two monitors would both check and stop the run, so an earlier one ends first.
    microphoneMonitor_.cancel();
    microphoneMonitor_ = onMain(microphoneMonitor(weak_from_this()));
}

// Checks the microphone permission every 2 seconds while the session runs. The model is held
// during a check but not during the sleep, and the loop ends when the model is gone, the state is
// no longer running or the sleep is cancelled.
Async<void> DesktopModel::microphoneMonitor(std::weak_ptr<DesktopModel> weak) {
    tavik::platform::ClockRef clock;
    if (auto model = weak.lock()) clock = model->environment_.continuous;
    while (clock && !isCancelled()) {
        try {
            co_await sleepFor(clock, std::chrono::seconds(2));
        } catch (...) {
            co_return;
        }
        auto model = weak.lock();
        if (!model || model->state_ != DesktopState::running) co_return;
        model->refreshMicrophoneAuthorization();
    }
}

void DesktopModel::refreshMicrophoneAuthorization() {
    const auto before = access_->microphone();
    access_->refreshMicrophone(false);
    const auto status = access_->microphone();
    // The result of an earlier access check was for the old permission and no longer holds.
    if (status != before) microphoneAccessCheck_ = AudioAccessCheckState{};
    // Tests the status itself, not whether it changed, so a refusal already noticed by another
    // refresh still stops the run.
    if (state_ == DesktopState::running && preferences_.configuration.usesMicrophone() &&
        (status == MicrophoneAuthorization::denied || status == MicrophoneAuthorization::restricted)) {
        notice_ = DesktopIssue{"microphone_revoked"};
        stop(false);
    }
}

} // namespace TavikDesktop
