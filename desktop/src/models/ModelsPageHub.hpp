#pragma once

// What the models page reads of the model hub and asks of it: a snapshot of the hub's published
// state (the queue, the installed models, their sizes, the last failure) and the hub's operations.
// The page draws from the snapshot only, so its sections are plain functions of values.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Async/Task.hpp"
#include "Hub/HubJob.hpp"
#include "Models/LocalModel.hpp"
#include "clock/Clock.h"

namespace TavikDesktop {

using TavikOnDevice::HubJob;

struct ModelHubState {
    std::filesystem::path root;                             // the model root
    std::vector<HubJob> jobs;                               // in queue order
    std::map<std::string, std::filesystem::path> installed; // name -> folder that resolves the model
    std::set<std::string> owned;                            // names the hub installed itself
    std::map<std::string, std::int64_t> sizes;              // name -> bytes on disk
    std::optional<std::string> failure;                     // the hub's last failure text

    // The first job with this id, in queue order.
    const HubJob* job(std::string_view id) const;
    bool located(const std::string& name) const { return installed.count(name) != 0; }
    bool owns(const std::string& name) const { return owned.count(name) != 0; }
    // 0 for a model without a size entry.
    std::int64_t size(const std::string& name) const;

    friend bool operator==(const ModelHubState&, const ModelHubState&) = default;
};

// The model hub as the page uses it; main thread only. Failures of the operations land in the
// hub's `failure`, never in the page.
class ModelsPageHub {
public:
    virtual ~ModelsPageHub() = default;
    virtual ModelHubState state() const = 0;
    // Called on the main thread after every change of the published state.
    virtual void setObserver(std::function<void()> changed) = 0;

    virtual void enqueue(const TavikServices::LocalModel& model, bool reinstall) = 0;
    virtual void pause(const std::string& id) = 0;
    virtual void resume(const std::string& id) = 0;
    virtual TavikServices::Async<void> removeJob(std::string id, bool discardFiles) = 0;
    // Uses the folder as the external model cache and rescans.
    virtual TavikServices::Async<void> refresh(std::optional<std::filesystem::path> externalCache) = 0;
};

} // namespace TavikDesktop
