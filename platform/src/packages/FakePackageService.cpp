/*
 * Plays a package service from a script. install() either answers inside the call or, while held,
 * parks a Pending that answer() or the handle's cancel() ends later. These paths meet in finish(),
 * where the `finished` flag lets the first through and drops the rest, so `done` runs once. The
 * mutex guards the state, and callbacks run with it released, so a test may call the service from
 * them. A handle keeps only a reference to the service, which must outlive the handle's use.
 */
#include "packages/FakePackageService.h"

#include <algorithm>

namespace tavik::platform {

struct FakePackageService::Pending {
    std::string package;
    Done done;
    bool finished = false;
    bool cancelled = false;
};

class FakePackageService::Handle final : public Installation {
public:
    Handle(FakePackageService& service, std::shared_ptr<Pending> pending) : service_(service), pending_(std::move(pending)) {}
    void cancel(CancelRefused refused) override {
        std::optional<Outcome> endsAs = Outcome::cancelled;
        {
            std::lock_guard lock(service_.mutex_);
            // A refused cancel has set `cancelled` too, so a second cancel of the same install
            // does nothing and records no call.
            if (pending_->finished || pending_->cancelled) return;
            pending_->cancelled = true;
            // Nothing scripted leaves `cancelled`, a scripted outcome replaces it, and a scripted
            // nullopt empties endsAs, which marks the refusal.
            if (auto found = service_.cancels_.find(pending_->package); found != service_.cancels_.end()) endsAs = found->second;
            service_.calls_.push_back((endsAs ? "cancel " : "cancel refused ") + pending_->package);
        }
        if (!endsAs) {
            if (refused) refused("the transaction cannot be cancelled now");
            return;
        }
        service_.finish(pending_, {*endsAs, describe(*endsAs), {}});
    }

private:
    FakePackageService& service_;
    std::shared_ptr<Pending> pending_;
};

void FakePackageService::script(std::string package, Outcome outcome, std::string reason) {
    std::lock_guard lock(mutex_);
    outcomes_[std::move(package)] = Result{outcome, outcome == Outcome::installed ? "" : describe(outcome), std::move(reason)};
}

void FakePackageService::scriptCancel(std::string package, std::optional<Outcome> endsAs) {
    std::lock_guard lock(mutex_);
    cancels_[std::move(package)] = endsAs;
}

void FakePackageService::hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
}

// The caller holds mutex_.
FakePackageService::Result FakePackageService::scripted(const std::string& package) const {
    auto found = outcomes_.find(package);
    if (found == outcomes_.end()) return {Outcome::notFound, "no package named " + package, {}};
    return found->second;
}

std::size_t FakePackageService::answer() {
    std::vector<std::pair<std::shared_ptr<Pending>, Result>> answers;
    {
        std::lock_guard lock(mutex_);
        // Collected first, since finish() locks mutex_ again and erases from waiting_. The script
        // is read now, not at install(), so an outcome scripted while the install waited still
        // counts.
        for (auto& pending : waiting_) answers.emplace_back(pending, scripted(pending->package));
    }
    for (auto& [pending, result] : answers) finish(pending, result);
    return answers.size();
}

std::vector<std::string> FakePackageService::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t FakePackageService::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::shared_ptr<PackageService::Installation> FakePackageService::install(std::string package, Done done) {
    auto pending = std::make_shared<Pending>(Pending{package, std::move(done)});
    auto handle = std::make_shared<Handle>(*this, pending);
    Result result;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("install " + package);
        if (held_) {
            waiting_.push_back(pending);
            return handle;
        }
        result = scripted(package);
    }
    finish(pending, result);
    return handle;
}

void FakePackageService::finish(const std::shared_ptr<Pending>& pending, Result result) {
    {
        std::lock_guard lock(mutex_);
        if (pending->finished) return;
        pending->finished = true;
        std::erase(waiting_, pending);
    }
    if (result.outcome == Outcome::installed && onInstalled) onInstalled(pending->package);
    pending->done(std::move(result));
}

} // namespace tavik::platform
