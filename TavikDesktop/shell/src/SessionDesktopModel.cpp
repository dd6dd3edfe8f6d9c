/*
 * Runs each captioning session as a coroutine on the thread pool and brings its results back to
 * the model on the main executor. start() creates a Run and spawns runSession, which prepares,
 * starts, awaits and finishes the session while pumpSnapshots forwards its snapshots. Their
 * results travel through postToModel with the generation of their start, so those of an earlier
 * run are ignored. stop() and the run task meet only in the Run, whose mutex guards the stop
 * request. runEnded closes the cycle and releases whoever waits in shutdown().
 */
#include "SessionDesktopModel.hpp"

#include <filesystem>

#include "Async/Executors.hpp"
#include "Async/Task.hpp"
#include "DiagnosticSink.hpp"
#include "Engine/CoreClient.hpp"
#include "Engine/SnapshotObserver.hpp"
#include "PreferencesStorage.hpp"
#include "PreparedSession.hpp"

using namespace TavikServices;
using TavikSession::PreparedSession;

namespace TavikDesktop {

namespace {

constexpr std::int64_t snapshotHistoryLimit = 200;

void postToModel(const std::shared_ptr<tavik::platform::MainExecutor>& main, std::weak_ptr<SessionDesktopModel> model,
                 std::function<void(SessionDesktopModel&)> action) {
    // The weak pointer is locked only when the action runs on the main executor, so queued work
    // neither keeps the model alive nor touches one that is gone.
    main->post([model = std::move(model), action = std::move(action)] {
        if (auto strong = model.lock()) action(*strong);
    });
}

} // namespace

// The session of one start, shared between the main thread and the run task.
struct SessionDesktopModel::Run {
    // Guards session, stopRequested and drain. The task is used only by start() and stop(),
    // outside the lock.
    std::mutex mutex;
    std::shared_ptr<PreparedSession> session;
    bool stopRequested = false;
    // Has a meaning only once stopRequested is set.
    bool drain = false;
    Task<void> task;
};

namespace {

Async<void> pumpSnapshots(std::shared_ptr<SnapshotObserver> observer, std::uint64_t generation,
                          std::weak_ptr<SessionDesktopModel> model, std::shared_ptr<tavik::platform::MainExecutor> main) {
    while (true) {
        auto next = co_await observer->snapshots().next();
        // An empty result marks the end of the stream and ends the pump.
        if (!next) co_return;
        postToModel(main, model, [generation, snapshot = std::move(*next)](SessionDesktopModel& m) mutable {
            m.applySnapshot(generation, std::move(snapshot));
        });
    }
}

Async<void> runSession(std::shared_ptr<SessionDesktopModel::Run> run, TavikSession::SessionConfiguration configuration,
                       std::uint64_t generation, std::weak_ptr<SessionDesktopModel> model,
                       std::shared_ptr<tavik::platform::MainExecutor> main) {
    std::optional<DesktopIssue> failure;
    try {
        auto models = TavikSession::makeUnloadedNativeModels(ModelRepository(ModelRepository::processEnvironment()), {},
                                                             128ull * 1024 * 1024);
        auto sink = std::make_shared<const DiagnosticSink>();
        PreparedSession::Callbacks callbacks;
        callbacks.diagnostic = [sink](const std::string& line) { (*sink)(line); };
        auto session = co_await PreparedSession::prepare(configuration, models, callbacks);
        bool stopped = false;
        {
            // Publishing the session and reading the stop flag under one lock leaves no gap:
            // stop() either finds the session or has set the flag before it is read here.
            std::lock_guard lock(run->mutex);
            run->session = session;
            stopped = run->stopRequested;
        }
        // Errors are held here rather than thrown at once, so that finish, close and the waits
        // below still run.
        std::exception_ptr error;
        std::shared_ptr<SnapshotObserver> observer;
        Task<void> pump;
        if (!stopped) {
            postToModel(main, model, [generation](SessionDesktopModel& m) { m.sessionRunning(generation); });
            observer = std::make_shared<SnapshotObserver>(session->core(), snapshotHistoryLimit);
            pump = spawn(ThreadPool::shared().executor(), pumpSnapshots(observer, generation, model, main));
            try {
                co_await session->start();
                co_await session->wait();
            } catch (...) {
                error = std::current_exception();
            }
        }
        // A session that ended by itself drains, a requested stop decides for itself, and after an
        // error nothing is drained.
        bool drain = !error;
        {
            std::lock_guard lock(run->mutex);
            if (run->stopRequested) drain = drain && run->drain;
        }
        try {
            co_await session->finish(drain);
        } catch (...) {
            // The first error is kept, since a failure while finishing may only follow from it.
            if (!error) error = std::current_exception();
        }
        if (observer) {
            // The last captions, unless the session was abandoned.
            if (drain) {
                // Taken after finish, so it includes what draining produced. If the pump has
                // delivered this version already, applySnapshot drops it.
                auto last = session->core()->snapshot(snapshotHistoryLimit);
                postToModel(main, model, [generation, last = std::move(last)](SessionDesktopModel& m) mutable {
                    m.applySnapshot(generation, std::move(last));
                });
            }
            observer->cancel();
        }
        session->core()->close();
        if (observer) {
            co_await observer->wait();
            try {
                // Waiting for the pump ensures that it posts no snapshot after runEnded. Its own
                // errors are dropped, and the session's error decides the outcome.
                co_await pump.value();
            } catch (...) {
            }
        }
        // Goes to the handlers below: a cancellation leaves failure empty, so the run ends without
        // a notice, while other errors become the issue shown.
        if (error) std::rethrow_exception(error);
    } catch (const TaskCancelled&) {
    } catch (...) {
        failure = DesktopIssue::from(std::current_exception());
    }
    postToModel(main, model, [generation, failure](SessionDesktopModel& m) { m.runEnded(generation, failure); });
}

} // namespace

SessionDesktopModel::SessionDesktopModel(std::shared_ptr<tavik::platform::SettingsStore> store, AppPreferences defaults,
                                         std::optional<std::string> testFile,
                                         std::shared_ptr<tavik::platform::MainExecutor> main, tavik::platform::ClockRef uptime)
    : store_(std::move(store)), testFile_(std::move(testFile)), main_(main), uptime_(uptime), expiry_(uptime, main) {
    preferences_ = loadPreferences(*store_, defaults, {});
    lifetime_.limitHistory(preferences_.appearance.historyLimit);
}

SessionDesktopModel::~SessionDesktopModel() = default;

std::optional<std::string> SessionDesktopModel::testFileArgument(const std::vector<std::string>& arguments) {
    // Stops one short of the end, so a trailing "--test-file" without a path counts as absent.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "--test-file") return arguments[i + 1];
    return std::nullopt;
}

void SessionDesktopModel::notify(Change change) {
    if (changed_) changed_(change);
}

void SessionDesktopModel::setState(DesktopState state) {
    if (state_ == state) return;
    state_ = state;
    notify(Change::immediate);
}

// Only raises the revision and does not notify; callers compare the revision before and after to
// decide that.
void SessionDesktopModel::setOverlayVisible(bool visible) {
    if (overlayVisible_ == visible) return;
    overlayVisible_ = visible;
    ++visibilityRevision_;
}

// Does nothing unless the model is idle or paused, which keeps sessions from overlapping.
void SessionDesktopModel::start(bool originalOnly) {
    if (state_ != DesktopState::idle && state_ != DesktopState::paused) return;
    auto configuration = preferences_.configuration;
    if (testFile_) {
        configuration.source = "file";
        configuration.fileURL = "file://" + std::filesystem::absolute(*testFile_).string();
    }
    if (originalOnly) configuration.translation = "none";
    // From here on, whatever an earlier run still posts fails the generation check.
    ++generation_;
    snapshot_.reset();
    lifetime_ = CaptionLifetime{};
    lifetime_.limitHistory(preferences_.appearance.historyLimit);
    expiry_.cancel();
    sourceLabels_ = configuration.sourceLabels();
    notice_.reset();
    setOverlayVisible(true);
    run_ = std::make_shared<Run>();
    // Set directly instead of through setState, so that listeners get one notification, after the
    // task exists.
    state_ = DesktopState::preparing;
    run_->task = spawn(ThreadPool::shared().executor(), runSession(run_, configuration, generation_, weak_from_this(), main_));
    notify(Change::immediate);
}

void SessionDesktopModel::stop(bool drain) {
    if (!run_) return;
    std::shared_ptr<PreparedSession> session;
    {
        std::lock_guard lock(run_->mutex);
        // A repeated stop passes only when it turns a draining stop into an immediate one:
        // stop(true) then stop(false) goes on, while stop(false) then stop(true) returns.
        if (run_->stopRequested && (drain || !run_->drain)) return;
        run_->stopRequested = true;
        run_->drain = drain;
        session = run_->session;
    }
    if (session)
        spawn(ThreadPool::shared().executor(), [session, drain]() -> Async<void> {
            try {
                co_await session->finish(drain);
            } catch (...) {
                // The run task reports how the session ended.
            }
        });
    else
        run_->task.cancel();
    // shutdown() sets quitting before it calls stop(), and that state must not fall back to
    // pausing.
    if (state_ != DesktopState::quitting) setState(DesktopState::pausing);
}

void SessionDesktopModel::requestOverlay() {
    const auto before = visibilityRevision_;
    setOverlayVisible(true);
    if (visibilityRevision_ != before) notify(Change::immediate);
}

void SessionDesktopModel::closeOverlay() {
    stop(false);
    const auto before = visibilityRevision_;
    setOverlayVisible(false);
    if (visibilityRevision_ != before) notify(Change::immediate);
}

void SessionDesktopModel::shutdown(std::function<void()> done) {
    setState(DesktopState::quitting);
    stop(false);
    expiry_.cancel();
    if (!run_) {
        // Posted rather than called, so done does not run inside shutdown().
        main_->post([done = std::move(done)] { done(); });
        return;
    }
    // Called by runEnded. start() refuses to run while quitting, so the generation stays the same
    // and that call is not ignored.
    idleWaiters_.push_back(std::move(done));
}

void SessionDesktopModel::configureForBenchmark(const std::optional<CaptionAppearance>& appearance, std::int64_t historyLimit,
                                                double lingerSeconds) {
    if (appearance) preferences_.appearance = *appearance;
    preferences_.appearance.historyLimit = historyLimit;
    preferences_.appearance.lingerSeconds = lingerSeconds;
    // Sets up a generation and a source label without a session; snapshots then come in through
    // applyEngineSnapshot.
    generation_ = 1;
    sourceLabels_ = {"system"};
    snapshot_.reset();
    lifetime_ = CaptionLifetime{};
    lifetime_.limitHistory(historyLimit);
    requestOverlay();
    notify(Change::immediate);
}

void SessionDesktopModel::sessionRunning(std::uint64_t generation) {
    // A stop may have moved the state to pausing before this arrives, and running must not
    // overwrite it.
    if (generation != generation_ || state_ != DesktopState::preparing) return;
    setState(DesktopState::running);
}

void SessionDesktopModel::applySnapshot(std::uint64_t generation, EngineSnapshot snapshot) {
    if (generation != generation_ || state_ == DesktopState::quitting) return;
    // Drops repeated and late versions: after version 7, another 7 or a 6 changes nothing.
    if (snapshot_ && snapshot.version <= snapshot_->version) return;
    const double linger = preferences_.appearance.lingerSeconds;
    const double now = uptime_->now().seconds();
    const auto before = lifetime_.version;
    // Expiry runs before the update so that a change of the lifetime's version here can only mean
    // expired captions, which call for an immediate notification.
    lifetime_.expire(now, linger);
    const bool expiredSome = lifetime_.version != before;
    lifetime_.limitHistory(preferences_.appearance.historyLimit);
    lifetime_.update(snapshot, now, linger);
    // Compares with the previous snapshot, so it must come before the move below.
    const bool captionsOnly =
        snapshot_ && snapshot_->sources == snapshot.sources && snapshot_->target == snapshot.target && !expiredSome;
    snapshot_ = std::move(snapshot);
    rescheduleExpiry();
    notify(captionsOnly ? Change::captions : Change::immediate);
}

void SessionDesktopModel::rescheduleExpiry() {
    const double linger = preferences_.appearance.lingerSeconds;
    std::weak_ptr<SessionDesktopModel> weak = weak_from_this();
    // The timer is a member of the model, so its callback holds only a weak pointer. Each firing
    // expires what is due and schedules the next one.
    expiry_.reschedule(lifetime_.nextExpiry(linger), [weak, linger] {
        auto model = weak.lock();
        if (!model) return;
        model->lifetime_.expire(model->uptime_->now().seconds(), linger);
        model->notify(Change::immediate);
        model->rescheduleExpiry();
    });
}

void SessionDesktopModel::runEnded(std::uint64_t generation, std::optional<DesktopIssue> failure) {
    if (generation != generation_) return;
    // Cleared before anyone is notified, so a stop() from a listener finds no run and returns.
    run_.reset();
    notice_ = std::move(failure);
    if (state_ != DesktopState::quitting) state_ = DesktopState::paused;
    notify(Change::immediate);
    // Moved out first, so a waiter that calls shutdown() again does not change the list during the
    // loop.
    auto waiters = std::move(idleWaiters_);
    idleWaiters_.clear();
    for (auto& waiter : waiters) waiter();
}

} // namespace TavikDesktop
