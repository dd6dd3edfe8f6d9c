/*
 * Keeps the download queue and the list of installed models, and decides when the single worker
 * may run. Queueing, resuming, a network answer and the end of a worker all lead to the same start
 * routine, which picks the first queued job and does nothing while a worker exists. Changes to the
 * queue are announced to observers first, then made, then written to disk. State is touched on the
 * main executor only, so no locks are used; background tasks get copies of what they need.
 * Pausing, removing and stopping set the job's state before cancelling the worker, which then
 * leaves that state alone.
 */
#include "Hub/ModelHub.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "Download/InstalledModels.hpp"
#include "Download/ModelRemoval.hpp"
#include "Download/ModelStore.hpp"
#include "Hub/InstallFailure.hpp"
#include "Records/Json.hpp"

namespace TavikOnDevice {

namespace fs = std::filesystem;
using TavikServices::Async;
using TavikServices::LocalModel;
using TavikServices::spawn;
using TavikServices::switchTo;
using Phase = HubJob::Phase;

namespace {

// The catalog entry named exactly `id` (a repository id names no job).
std::optional<LocalModel> catalogModel(std::string_view id) {
    for (const LocalModel& model : LocalModel::catalog())
        if (model.name() == id) return model;
    return std::nullopt;
}

// The phases in which a worker holds the job. Retrying counts because the worker sleeps through
// the delay; waiting for the network does not, because the worker has ended by then.
bool isRunning(Phase phase) {
    return phase == Phase::downloading || phase == Phase::verifying || phase == Phase::retrying;
}

// Keeps an id in a set for one scope.
class Marked {
public:
    // Does not insert the id: the caller has done so and checked that it was new. The set must
    // outlive this object.
    Marked(std::set<std::string>& set, std::string id) : set_(set), id_(std::move(id)) {}
    ~Marked() { set_.erase(id_); }
    Marked(const Marked&) = delete;
    Marked& operator=(const Marked&) = delete;

private:
    std::set<std::string>& set_;
    std::string id_;
};

} // namespace

std::shared_ptr<ModelHub> ModelHub::make(Options options) {
    // Following the network needs `weak_from_this`, which works only once a shared pointer owns
    // the hub, so it is started here and not in the constructor.
    std::shared_ptr<ModelHub> hub(new ModelHub(std::move(options)));
    if (hub->network_) {
        // The first answer about the network carries on the queue the hub starts from.
        hub->startFollowingNetwork();
    } else {
        std::weak_ptr<ModelHub> weak = hub;
        // Posted, so the caller has the hub and can add observers before the first job starts.
        hub->main_->post([weak] {
            if (auto started = weak.lock()) started->startNextJob();
        });
    }
    return hub;
}

// `networkKnown_` reads the member `network_`, which is declared, and so initialised, before it.
// Without a monitor the network counts as known and usable from the start.
ModelHub::ModelHub(Options options)
    : root_(std::move(options.root)), externalCache_(std::move(options.externalCache)), jobs_(std::move(options.jobs)),
      failure_(std::move(options.failure)), main_(std::move(options.main)),
      background_(options.background ? std::move(options.background)
                                     : TavikServices::ThreadPool::shared().executor()),
      clocks_(std::move(options.clocks)), install_(std::move(options.install)), network_(std::move(options.network)),
      jitter_(std::move(options.jitter)), networkKnown_(!network_) {}

ModelHub::~ModelHub() {
    if (network_) network_->cancel();
}

// A file that cannot be opened is treated like a missing one. Attempt counts are kept, so a
// restored job goes on with the retries it has left.
RecoveredQueue ModelHub::restoreQueue(const fs::path& root) {
    const fs::path file = ModelStore(root).queueFile();
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string text(std::istreambuf_iterator<char>(in), {});
    RecoveredQueue restored;
    try {
        restored = recoverQueue(text);
    } catch (const TavikServices::JsonError& error) {
        return {{}, {error.what()}};
    }
    // The process that wrote them is gone: what ran, or waited for a network that process saw, is
    // only waiting for the worker now; the worker looks at the network again.
    for (HubJob& job : restored.jobs)
        if (isRunning(job.phase) || job.phase == Phase::waitingNetwork) job.phase = Phase::queued;
    return restored;
}

std::optional<std::string> ModelHub::restoreFailure(const RecoveredQueue& restored) {
    if (restored.dropped.empty()) return std::nullopt;
    std::string text = "Dropped from queue.json: ";
    // Two dropped entries give "Dropped from queue.json: [0]: ...; [2]: ...".
    for (std::size_t i = 0; i < restored.dropped.size(); ++i) text += (i ? "; " : "") + restored.dropped[i];
    return text;
}

// The callback holds the executor strongly but the hub weakly, so the monitor does not keep the
// hub alive, and the hub's state is changed only on the main executor.
void ModelHub::startFollowingNetwork() {
    if (!network_) return;
    std::weak_ptr<ModelHub> weak = weak_from_this();
    auto main = main_;
    network_->start([weak, main](bool reachable) {
        main->post([weak, reachable] {
            if (auto hub = weak.lock()) hub->networkChanged(reachable);
        });
    });
}

void ModelHub::networkChanged(bool reachable) {
    const bool first = !networkKnown_;
    networkKnown_ = true;
    // Repeated answers are ignored, except the first: `networkAvailable_` starts as true, so a
    // first answer of true would look like no change and the queue would never start.
    if (networkAvailable_ == reachable && !first) return;
    networkAvailable_ = reachable;
    // Losing the network does not cancel a running installation; the job moves to waiting only if
    // its transfer fails or its next attempt begins.
    if (!reachable || stopping_) return;
    // Jobs held back for the network go on by themselves once it is back.
    bool waiting = !first && std::any_of(jobs_.begin(), jobs_.end(), [](const HubJob& job) { return job.phase == Phase::waitingNetwork; });
    if (waiting) {
        willChange();
        for (HubJob& job : jobs_)
            if (job.phase == Phase::waitingNetwork) job.phase = Phase::queued;
        if (!persist()) return;
    }
    // The first answer that the network is usable carries on the queue the hub started from.
    startNextJob();
}

const HubJob* ModelHub::job(std::string_view id) const {
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const HubJob& job) { return job.id == id; });
    return it == jobs_.end() ? nullptr : &*it;
}

// The pointer refers into `jobs_`, so adding or erasing a job can invalidate it. It must not be
// kept across a suspension.
HubJob* ModelHub::findJob(std::string_view id) { return const_cast<HubJob*>(std::as_const(*this).job(id)); }

ModelHub::ObserverId ModelHub::observe(std::function<void()> willChange) {
    ObserverId id = nextObserver_++;
    observers_.emplace(id, std::move(willChange));
    return id;
}

void ModelHub::unobserve(ObserverId id) { observers_.erase(id); }

void ModelHub::willChange() {
    // A copy: an observer may unobserve itself.
    auto observers = observers_;
    // An observer removed by another one during this round is still called once, since the copy
    // holds it.
    for (auto& [id, observer] : observers) observer();
}

void ModelHub::setFailure(std::string text) {
    willChange();
    failure_ = std::move(text);
}

double ModelHub::jitter() {
    if (jitter_) return jitter_();
    // The distribution excludes its upper bound, so the bound is the next double above 0.5 to let
    // 0.5 itself occur.
    std::uniform_real_distribution<double> uniform(0.0, std::nextafter(0.5, 1.0));
    return uniform(random_);
}

// Dependencies go in ahead of the model, and the worker takes the first queued job, so newly added
// ones are installed in that order.
void ModelHub::enqueue(const LocalModel& model, bool reinstall) {
    // A model without a repository cannot be had: nothing is queued or asked for.
    if (stopping_ || !model.available()) return;
    std::vector<std::string> names = model.dependencies();
    names.push_back(model.name());
    for (const std::string& name : names) {
        // While `removeJob` is still working on this id, a new job could start on files about to
        // be discarded.
        if (discarding_.count(name)) continue;
        // `reinstall` applies to the model itself, not its dependencies: if both are installed,
        // only the model is queued.
        if (!(reinstall && name == model.name()) && installed_.count(name)) continue;
        if (HubJob* job = findJob(name)) {
            // The job keeps its place in the queue and gets its full number of retries back. Jobs
            // in other phases are left as they are.
            if (job->phase == Phase::paused || job->phase == Phase::failed) {
                willChange();
                job->phase = Phase::queued;
                job->attempt = 0;
                job->detail.reset();
            }
        } else {
            willChange();
            jobs_.push_back(HubJob::queuedFor(name));
        }
    }
    if (persist()) startNextJob();
}

void ModelHub::startNextJob() {
    // Until the network has first been heard from, the first answer starts the queue.
    if (stopping_ || worker_ || !networkKnown_) return;
    // A pass that continues has turned one queued job into a failed one, so the loop ends.
    for (;;) {
        auto next = std::find_if(jobs_.begin(), jobs_.end(), [](const HubJob& job) { return job.phase == Phase::queued; });
        if (next == jobs_.end()) return;
        std::optional<LocalModel> model = catalogModel(next->id);
        if (!model || !model->available()) {
            // Nothing can ever install it; left queued it would hold back every job behind it.
            willChange();
            next->phase = Phase::failed;
            next->detail = model ? "model_unavailable" : "model_unknown";
            persist();
            continue;
        }
        // Only the first queued job is marked; those behind it stay queued and are reached when
        // the network returns.
        if (!networkAvailable_) {
            willChange();
            next->phase = Phase::waitingNetwork;
            persist();
            return;
        }
        // Set before the worker is spawned, since `applyProgress` accepts reports only for the
        // active id.
        activeID_ = next->id;
        std::weak_ptr<ModelHub> weak = weak_from_this();
        worker_ = spawn(main_, [weak, model = std::move(*model)]() -> Async<void> { return runWorker(weak, model); });
        return;
    }
}

// Static with a weak pointer, so a worker that has not begun does not keep the hub alive. Once
// running, it holds the hub until its job ends.
Async<void> ModelHub::runWorker(std::weak_ptr<ModelHub> weak, LocalModel model) {
    auto hub = weak.lock();
    if (!hub) co_return;
    co_await hub->runJob(std::move(model));
    hub->activeID_.reset();
    // Must be cleared before the call below, which returns at once while `worker_` is set. This
    // call also moves the queue on after a pause, removal or failure.
    hub->worker_ = {};
    hub->startNextJob();
}

void ModelHub::pause(const std::string& id) {
    HubJob* job = findJob(id);
    if (!job) return;
    willChange();
    // Set before the worker is cancelled, so that `runJob` finds the job paused and leaves it so.
    // For a job that is not active there is nothing to cancel.
    job->phase = Phase::paused;
    job->retryAt.reset();
    persist();
    if (activeID_ == id && worker_) worker_.cancel();
}

void ModelHub::resume(const std::string& id) {
    HubJob* job = findJob(id);
    if (!job) return;
    willChange();
    job->phase = Phase::queued;
    job->attempt = 0;
    job->detail.reset();
    // If the worker of a job just paused is still winding down, this call does nothing, and
    // `runWorker` picks the job up when it ends.
    if (persist()) startNextJob();
}

Async<void> ModelHub::removeJob(std::string id, bool discardFiles) {
    // Holds the hub across the suspensions below, and so also the set that `marked` refers to.
    auto self = shared_from_this();
    co_await switchTo(main_);
    // A second removal of the same id returns at once, without waiting for the first to finish.
    if (!discarding_.insert(id).second) co_return;
    Marked marked(discarding_, id);

    if (job(id)) {
        willChange();
        // Erased before the worker is cancelled, so the worker finds no job to update when it
        // wakes.
        std::erase_if(jobs_, [&](const HubJob& entry) { return entry.id == id; });
    }
    persist();

    if (activeID_ == id && worker_) {
        // A copy of the handle, because `runWorker` clears `worker_` before the awaited task is
        // finished. Waiting here keeps the discard from running alongside the job's own worker.
        auto worker = worker_;
        worker.cancel();
        co_await worker.value();
    }

    if (!discardFiles) co_return;
    std::optional<LocalModel> model = catalogModel(id);
    if (!model) co_return;
    auto discard = spawn(background_, [model = *model, root = root_]() -> Async<void> {
        discardTransfer(model, root);
        co_return;
    });
    // By now the job is gone from the queue, so a failed discard is reported through `failure` and
    // does not bring it back.
    try {
        co_await discard.value();
    } catch (const ModelTransferError& error) {
        setFailure(error.what());
    } catch (const std::exception& error) {
        setFailure(error.what());
    }
}

bool ModelHub::persist() {
    std::error_code error;
    // An empty queue does not create the root directory. Once the root exists, an empty array is
    // written so that removed jobs do not return at the next start.
    if (jobs_.empty() && !fs::exists(fs::symlink_status(root_, error))) return true;
    try {
        fs::create_directories(root_);
        writeAtomically(ModelStore(root_).queueFile(), encodeQueue(jobs_));
        return true;
    } catch (const std::exception& failure) {
        setFailure(platformFailureText(failure));
        return false;
    }
}

Async<void> ModelHub::stop() {
    auto self = shared_from_this();
    co_await switchTo(main_);
    // Comes first, so that a worker ending during the shutdown cannot start the next job.
    stopping_ = true;
    if (network_) {
        network_->cancel();
        // Released so that the destructor does not cancel it again.
        network_.reset();
    }
    if (std::any_of(jobs_.begin(), jobs_.end(), [](const HubJob& job) { return isRunning(job.phase); })) {
        willChange();
        for (HubJob& job : jobs_)
            if (isRunning(job.phase)) job.phase = Phase::queued;
    }
    // Written before the worker is cancelled; with `stopping_` set, the worker leaves the phase as
    // queued, and a later hub restores it.
    persist();
    if (worker_) {
        auto worker = worker_;
        worker.cancel();
        co_await worker.value();
    }
}

Async<void> ModelHub::refresh(std::optional<fs::path> externalCache) {
    auto self = shared_from_this();
    co_await switchTo(main_);
    if (externalCache) externalCache_ = std::move(*externalCache);
    // If refresh 2 starts while scan 1 is running, scan 1 finds the revision at 2 and publishes
    // nothing. It also leaves `refreshing_` true, for refresh 2 to clear.
    std::int64_t revision = ++refreshRevision_;
    willChange();
    refreshing_ = true;
    // The paths are copied into the task, so the background scan does not read the hub's members
    // while the main executor may change them.
    auto scan = spawn(background_, [root = root_, external = externalCache_]() -> Async<InstalledModels> {
        co_return scanInstalledModels(root, external);
    });
    InstalledModels result = co_await scan.value();
    if (refreshRevision_ != revision) co_return;
    willChange();
    installed_ = std::move(result.installed);
    owned_ = std::move(result.owned);
    sizes_ = std::move(result.sizes);
    refreshing_ = false;
}

} // namespace TavikOnDevice
