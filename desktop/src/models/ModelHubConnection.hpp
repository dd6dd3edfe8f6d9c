#pragma once

// The models page's view of a model hub: snapshots of its published state and its operations. The
// hub tells its observers before a change; the page hears of it once per turn of the main loop,
// after the change, and reads the new values then.

#include <memory>

#include "Hub/ModelHub.hpp"
#include "models/ModelsPageHub.hpp"
#include "clock/MainThread.h"

namespace TavikDesktop {

class ModelHubConnection final : public ModelsPageHub, public std::enable_shared_from_this<ModelHubConnection> {
public:
    static std::shared_ptr<ModelHubConnection> make(std::shared_ptr<TavikOnDevice::ModelHub> hub,
                                                    std::shared_ptr<tavik::platform::MainExecutor> main);
    ~ModelHubConnection() override;

    ModelHubState state() const override;
    void setObserver(std::function<void()> changed) override;
    void enqueue(const TavikServices::LocalModel& model, bool reinstall) override;
    void pause(const std::string& id) override;
    void resume(const std::string& id) override;
    TavikServices::Async<void> removeJob(std::string id, bool discardFiles) override;
    TavikServices::Async<void> refresh(std::optional<std::filesystem::path> externalCache) override;

    const std::shared_ptr<TavikOnDevice::ModelHub>& hub() const noexcept { return hub_; }

private:
    ModelHubConnection(std::shared_ptr<TavikOnDevice::ModelHub> hub, std::shared_ptr<tavik::platform::MainExecutor> main);
    void hubWillChange();

    std::shared_ptr<TavikOnDevice::ModelHub> hub_;
    std::shared_ptr<tavik::platform::MainExecutor> main_;
    TavikOnDevice::ModelHub::ObserverId observation_ = 0;
    std::function<void()> observer_;
    bool notifying_ = false;
};

} // namespace TavikDesktop
