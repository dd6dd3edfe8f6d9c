/*
 * Answers translation requests from a script held in memory: the setters store statuses, packages,
 * languages, a hold switch and a failure, all guarded by one mutex. A session is handed out for a
 * pair marked installed and forwards its text to the private translate(), which logs it, then
 * fails it, answers it at once or queues it. A queued translation ends through release() or its
 * own Cancel, whichever takes it from held_ first. Done callbacks run with the mutex unlocked, so
 * they may call back into the translator.
 */
#include "translation/FakeSystemTranslator.h"

namespace tavik::platform {

class FakeSystemTranslator::Session final : public TranslatorSession {
public:
    Session(std::weak_ptr<FakeSystemTranslator> owner, std::string pair) : owner_(std::move(owner)), pair_(std::move(pair)) {}
    Cancel translate(std::string text, Done done) override {
        // The locked pointer keeps the translator alive during the call; a session that outlives
        // it still reports through done.
        auto owner = owner_.lock();
        if (!owner) {
            done({}, TranslationFailure{"translation_session", "The translator is gone"});
            return [] {};
        }
        return owner->translate(pair_, std::move(text), std::move(done));
    }

private:
    std::weak_ptr<FakeSystemTranslator> owner_;
    std::string pair_;
};

std::shared_ptr<FakeSystemTranslator> FakeSystemTranslator::make() {
    auto fake = std::make_shared<FakeSystemTranslator>();
    // Without this, every session's lock() would fail; a weak pointer keeps the object from owning
    // itself.
    fake->self_ = fake;
    return fake;
}

std::string FakeSystemTranslator::transform(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // 'a' becomes 'n', and 'n' wraps through 26 % 26 = 0 back to 'a'. Other bytes, UTF-8
        // sequences included, pass unchanged.
        if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 13) % 26);
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 13) % 26);
    }
    return out;
}

void FakeSystemTranslator::setStatus(std::string source, std::string target, TranslationPairStatus status) {
    std::lock_guard lock(mutex_);
    statuses_[{std::move(source), std::move(target)}] = status;
}

void FakeSystemTranslator::setLanguages(std::vector<std::string> languages) {
    std::lock_guard lock(mutex_);
    languages_ = std::move(languages);
}

void FakeSystemTranslator::refuseSessions(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
}

void FakeSystemTranslator::holdTranslations(bool hold) {
    std::lock_guard lock(mutex_);
    // Turning this off leaves translations already queued waiting for release().
    hold_ = hold;
}

std::size_t FakeSystemTranslator::release() {
    std::deque<Held> held;
    {
        std::lock_guard lock(mutex_);
        // Emptying the queue under the lock lets callbacks run outside it, oldest first. Whatever
        // they queue waits for the next release(), and cancelling an entry taken here does
        // nothing.
        held.swap(held_);
    }
    for (auto& h : held) h.done(transform(h.text), std::nullopt);
    return held.size();
}

std::size_t FakeSystemTranslator::heldCount() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

void FakeSystemTranslator::failNextTranslation(TranslationFailure failure) {
    std::lock_guard lock(mutex_);
    // One slot: a second call before the next translation replaces the first failure.
    nextFailure_ = std::move(failure);
}

std::size_t FakeSystemTranslator::statusQueries() const {
    std::lock_guard lock(mutex_);
    return statusQueries_;
}

std::size_t FakeSystemTranslator::sessionsMade() const {
    std::lock_guard lock(mutex_);
    return sessionsMade_;
}

std::vector<std::string> FakeSystemTranslator::translations() const {
    std::lock_guard lock(mutex_);
    return translations_;
}

std::vector<std::string> FakeSystemTranslator::supportedLanguages() const {
    std::lock_guard lock(mutex_);
    return languages_;
}

TranslationPairStatus FakeSystemTranslator::status(std::string_view source, std::string_view target) const {
    std::lock_guard lock(mutex_);
    ++statusQueries_;
    auto found = statuses_.find({std::string(source), std::string(target)});
    return found == statuses_.end() ? TranslationPairStatus::unsupported : found->second;
}

void FakeSystemTranslator::setPackage(std::string source, std::string target, std::string package) {
    std::lock_guard lock(mutex_);
    packages_[{std::move(source), std::move(target)}] = std::move(package);
}

TranslationConfiguration FakeSystemTranslator::configuration(std::string_view source, std::string_view target) const {
    std::lock_guard lock(mutex_);
    auto found = packages_.find({std::string(source), std::string(target)});
    return TranslationConfiguration{std::string(source), std::string(target),
                                    found == packages_.end() ? std::nullopt : std::optional<std::string>(found->second)};
}

std::shared_ptr<TranslatorSession> FakeSystemTranslator::makeSession(std::string_view source, std::string_view target) {
    std::lock_guard lock(mutex_);
    // Looked up directly, because status() would lock the same non-recursive mutex again and count
    // a query.
    auto found = statuses_.find({std::string(source), std::string(target)});
    // Checked only here, so sessions already made keep translating after a refusal or status
    // change.
    if (refuse_ || found == statuses_.end() || found->second != TranslationPairStatus::installed) return nullptr;
    ++sessionsMade_;
    return std::make_shared<Session>(self_, std::string(source) + "/" + std::string(target));
}

TranslatorSession::Cancel FakeSystemTranslator::translate(const std::string& pair, std::string text,
                                                          TranslatorSession::Done done) {
    std::unique_lock lock(mutex_);
    // Logged before the outcome is chosen, so failed and held translations are listed too.
    translations_.push_back(pair + ": " + text);
    // A scripted failure wins over holding, and is cleared under the lock so that one translation
    // alone receives it.
    if (nextFailure_) {
        TranslationFailure failure = std::move(*nextFailure_);
        nextFailure_.reset();
        lock.unlock();
        done({}, std::move(failure));
        return [] {};
    }
    if (!hold_) {
        lock.unlock();
        done(transform(text), std::nullopt);
        return [] {};
    }
    // Positions shift as entries leave: with 1, 2 and 3 queued, cancelling 1 moves 2 to the front,
    // yet its id still finds it.
    const std::uint64_t id = nextId_++;
    held_.push_back(Held{id, std::move(text), std::move(done)});
    std::weak_ptr<FakeSystemTranslator> weak = self_;
    return [weak, id] {
        auto self = weak.lock();
        if (!self) return;
        // Stays empty when the entry is already released or cancelled, so a repeated Cancel
        // reports nothing.
        TranslatorSession::Done cancelled;
        {
            std::lock_guard lock(self->mutex_);
            for (auto it = self->held_.begin(); it != self->held_.end(); ++it) {
                if (it->id != id) continue;
                cancelled = std::move(it->done);
                self->held_.erase(it);
                break;
            }
        }
        if (cancelled) cancelled({}, TranslationFailure{"translation_cancelled", "Translation was cancelled"});
    };
}

} // namespace tavik::platform
