#include "packages/FakePackageService.h"

#include <algorithm>

namespace tavik::platform {

struct FakePackageService::Pending {
    std::string package;
    Done done;
    bool finished = false;
};

class FakePackageService::Handle final : public Installation {
public:
    Handle(FakePackageService& service, std::shared_ptr<Pending> pending) : service_(service), pending_(std::move(pending)) {}
    void cancel() override {
        {
            std::lock_guard lock(service_.mutex_);
            if (pending_->finished) return;
            service_.calls_.push_back("cancel " + pending_->package);
        }
        service_.finish(pending_, {Outcome::cancelled, "cancelled"});
    }

private:
    FakePackageService& service_;
    std::shared_ptr<Pending> pending_;
};

void FakePackageService::script(std::string package, Outcome outcome) {
    std::lock_guard lock(mutex_);
    outcomes_[std::move(package)] = outcome;
}

void FakePackageService::hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
}

FakePackageService::Result FakePackageService::scripted(const std::string& package) const {
    auto found = outcomes_.find(package);
    const Outcome outcome = found == outcomes_.end() ? Outcome::refused : found->second;
    return {outcome, outcome == Outcome::installed ? "" : describe(outcome)};
}

std::size_t FakePackageService::answer() {
    std::vector<std::pair<std::shared_ptr<Pending>, Result>> answers;
    {
        std::lock_guard lock(mutex_);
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
