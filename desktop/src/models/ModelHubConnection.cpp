/*
 * Passes the page's operations on to a model hub and turns the hub's notices into calls of the
 * page's observer. A notice reaches hubWillChange, which posts one task to the main executor, and
 * that task runs the observer. Later notices are absorbed until the task has started.
 */
#include "models/ModelHubConnection.hpp"

namespace TavikDesktop {

using TavikServices::Async;

std::shared_ptr<ModelHubConnection> ModelHubConnection::make(std::shared_ptr<TavikOnDevice::ModelHub> hub,
                                                             std::shared_ptr<tavik::platform::MainExecutor> main) {
    std::shared_ptr<ModelHubConnection> connection(new ModelHubConnection(std::move(hub), std::move(main)));
    std::weak_ptr<ModelHubConnection> weak = connection;
    // Registered here and not in the constructor because a weak pointer needs a shared owner to
    // exist first. A shared pointer in the callback would form a cycle through the hub, and the
    // destructor that ends the observation would never run.
    connection->observation_ = connection->hub_->observe([weak] {
        if (auto self = weak.lock()) self->hubWillChange();
    });
    return connection;
}

ModelHubConnection::ModelHubConnection(std::shared_ptr<TavikOnDevice::ModelHub> hub,
                                       std::shared_ptr<tavik::platform::MainExecutor> main)
    : hub_(std::move(hub)), main_(std::move(main)) {}

ModelHubConnection::~ModelHubConnection() { hub_->unobserve(observation_); }

void ModelHubConnection::hubWillChange() {
    // Several changes in one turn (progress, then a phase) reach the page once, after all of them.
    if (notifying_) return;
    notifying_ = true;
    std::weak_ptr<ModelHubConnection> weak = weak_from_this();
    main_->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the observer runs, so a change the observer itself causes posts a new
        // task instead of being dropped.
        self->notifying_ = false;
        if (self->observer_) self->observer_();
    });
}

ModelHubState ModelHubConnection::state() const {
    return ModelHubState{hub_->root(), hub_->jobs(), hub_->installed(), hub_->owned(), hub_->sizes(), hub_->failure()};
}

void ModelHubConnection::setObserver(std::function<void()> changed) { observer_ = std::move(changed); }

void ModelHubConnection::enqueue(const TavikServices::LocalModel& model, bool reinstall) { hub_->enqueue(model, reinstall); }

void ModelHubConnection::pause(const std::string& id) { hub_->pause(id); }

void ModelHubConnection::resume(const std::string& id) { hub_->resume(id); }

Async<void> ModelHubConnection::removeJob(std::string id, bool discardFiles) {
    // The frame holds the hub until the removal ends.
    const std::shared_ptr<TavikOnDevice::ModelHub> hub = hub_;
    co_await hub->removeJob(std::move(id), discardFiles);
}

Async<void> ModelHubConnection::refresh(std::optional<std::filesystem::path> externalCache) {
    // As in removeJob, the local copy keeps the hub alive, so the connection may be destroyed
    // while the refresh is suspended.
    const std::shared_ptr<TavikOnDevice::ModelHub> hub = hub_;
    co_await hub->refresh(std::move(externalCache));
}

} // namespace TavikDesktop
