#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Async/Async.hpp"
#include "Download/ModelTransfer.hpp"
#include "Hub/HubJob.hpp"
#include "Models/LocalModel.hpp"
#include "clock/Clock.h"
#include "clock/MainThread.h"
#include "network/NetworkReachability.h"

namespace TavikOnDevice {

// Receives an installation's progress; called from any thread, must not block.
using ModelProgressHandler = std::function<void(ModelTransferProgress)>;

// Installs one catalog model under a model root, reporting progress as it goes. Resumes what an
// earlier call left on disk. Throws ModelTransferError, the transport's ServiceError,
// std::system_error for file-system failures, or TaskCancelled when its task is cancelled.
using ModelInstaller = std::function<TavikServices::Async<void>(TavikServices::LocalModel model,
                                                                std::filesystem::path root,
                                                                ModelProgressHandler progress)>;

// The model hub: a persistent queue of model downloads run one at a time with retries, and the
// installed models with their sizes.
//
// Main thread only: every member is called, and every coroutine runs, on `Options::main`.
// Start its coroutines so that the task holds the hub:
//   spawn(main, hub, &ModelHub::removeJob, id, true);
// Installations, the scan and transfer discards run on `Options::background`.
// Observers are told before any of `jobs`, `installed`, `owned`, `sizes`, `failure` and
// `refreshing` changes; they read the new values after the change (post to the main loop).
class ModelHub : public std::enable_shared_from_this<ModelHub> {
public:
    struct Options {
        std::filesystem::path root;                 // holds queue.json, the markers and the hub cache
        std::filesystem::path externalCache;        // searched by the scan as well; empty: none
        std::vector<HubJob> jobs;                   // the queue to start from (see restoreQueue); carried on at once
        std::shared_ptr<tavik::platform::MainExecutor> main;
        TavikServices::ExecutorRef background;      // the shared pool when null
        tavik::platform::Clocks clocks = tavik::platform::Clocks::system();
        ModelInstaller install;
        // Followed from construction to stop(); null means the network is always usable.
        std::shared_ptr<tavik::platform::NetworkReachability> network;
        std::function<double()> jitter;             // seconds added to each retry delay; uniform 0 to 0.5 when null
        std::optional<std::string> failure;         // shown from the start (a queue restored in part)
    };

    using ObserverId = std::uint64_t;

    static std::shared_ptr<ModelHub> make(Options options);
    ~ModelHub();
    ModelHub(const ModelHub&) = delete;
    ModelHub& operator=(const ModelHub&) = delete;

    // The queue last written under `root`, to start a new hub from. Jobs that were running, waiting
    // to retry or waiting for the network come back queued. Entries that cannot be read are left
    // out and named in `dropped`; a missing file gives an empty queue, a file that is no queue at
    // all an empty queue with one `dropped` line.
    static RecoveredQueue restoreQueue(const std::filesystem::path& root);
    // The failure text that names what `restoreQueue` dropped; nullopt when nothing was.
    static std::optional<std::string> restoreFailure(const RecoveredQueue& restored);

    const std::filesystem::path& root() const noexcept { return root_; }
    const std::vector<HubJob>& jobs() const noexcept { return jobs_; }
    const std::map<std::string, std::filesystem::path>& installed() const noexcept { return installed_; }
    const std::set<std::string>& owned() const noexcept { return owned_; }
    const std::map<std::string, std::int64_t>& sizes() const noexcept { return sizes_; }
    const std::optional<std::string>& failure() const noexcept { return failure_; }
    bool refreshing() const noexcept { return refreshing_; }
    bool networkAvailable() const noexcept { return networkAvailable_; }
    // The id of the job the worker runs.
    const std::optional<std::string>& activeID() const noexcept { return activeID_; }
    // The job with `id`, or nullptr.
    const HubJob* job(std::string_view id) const;

    ObserverId observe(std::function<void()> willChange);
    void unobserve(ObserverId id);

    // Queues the model (after its dependencies) unless it is installed and `reinstall` is false;
    // a paused or failed job of it is queued again. Writes the queue and starts the next job.
    void enqueue(const TavikServices::LocalModel& model, bool reinstall);
    // Starts the worker on the first queued job when none runs and the network is usable.
    void startNextJob();
    void pause(const std::string& id);
    void resume(const std::string& id);
    // Removes the job (waiting for its worker to end) and, with `discardFiles`, the model's partial
    // transfer.
    TavikServices::Async<void> removeJob(std::string id, bool discardFiles);
    // Writes queue.json; false (and `failure` set) when it could not be written.
    bool persist();
    // Ends all work for good: running jobs are written as queued and the worker is awaited.
    TavikServices::Async<void> stop();
    // Scans the installed models again, with `externalCache` as the new external cache when given.
    // Only the latest of overlapping refreshes publishes.
    TavikServices::Async<void> refresh(std::optional<std::filesystem::path> externalCache);

private:
    explicit ModelHub(Options options);
    void startFollowingNetwork();
    void networkChanged(bool reachable);

    static TavikServices::Async<void> runWorker(std::weak_ptr<ModelHub> weak, TavikServices::LocalModel model);
    TavikServices::Async<void> runJob(TavikServices::LocalModel model);
    void applyProgress(ModelTransferProgress progress, const std::string& id, std::uint64_t token);

    HubJob* findJob(std::string_view id);
    void willChange();
    void setFailure(std::string text);
    double jitter();

    const std::filesystem::path root_;
    std::filesystem::path externalCache_;
    std::vector<HubJob> jobs_;
    std::map<std::string, std::filesystem::path> installed_;
    std::set<std::string> owned_;
    std::map<std::string, std::int64_t> sizes_;
    std::optional<std::string> failure_;
    bool refreshing_ = false;

    std::shared_ptr<tavik::platform::MainExecutor> main_;
    TavikServices::ExecutorRef background_;
    tavik::platform::Clocks clocks_;
    ModelInstaller install_;
    std::shared_ptr<tavik::platform::NetworkReachability> network_;
    std::function<double()> jitter_;
    std::mt19937_64 random_{std::random_device{}()};

    TavikServices::Task<void> worker_;
    std::optional<std::string> activeID_;
    std::uint64_t transferToken_ = 0;
    bool stopping_ = false;
    std::int64_t refreshRevision_ = 0;
    std::optional<tavik::platform::Instant> lastProgress_; // none yet: the first report applies
    bool networkAvailable_ = true;
    bool networkKnown_;
    std::set<std::string> discarding_;

    std::map<ObserverId, std::function<void()>> observers_;
    ObserverId nextObserver_ = 1;
};

} // namespace TavikOnDevice
