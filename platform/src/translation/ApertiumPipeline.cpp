#include "translation/ApertiumPipeline.h"

#include <algorithm>
#include <utility>

#include "translation/ApertiumStream.h"

namespace tavik::platform::apertium {
namespace {

// How long a program that closed its output may take to be reported as ended.
constexpr std::chrono::milliseconds endingGrace{200};

} // namespace

struct Pipeline::Request {
    std::string text;
    TranslatorSession::Done done;
    bool reported = false;
};

std::shared_ptr<Pipeline> Pipeline::streaming(std::vector<std::vector<std::string>> programs, Limits limits) {
    return std::shared_ptr<Pipeline>(new Pipeline(std::move(programs), true, limits));
}

std::shared_ptr<Pipeline> Pipeline::perSentence(std::vector<std::vector<std::string>> programs, Limits limits) {
    return std::shared_ptr<Pipeline>(new Pipeline(std::move(programs), false, limits));
}

Pipeline::Pipeline(std::vector<std::vector<std::string>> programs, bool streaming, Limits limits)
    : programs_(std::move(programs)), streaming_(streaming), limits_(limits) {}

Pipeline::~Pipeline() {
    // The worker holds the pipeline while it runs, so it has stopped the programs already; the last
    // holder may be the worker itself.
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
        else worker_.join();
    }
}

TranslatorSession::Cancel Pipeline::translate(std::string text, TranslatorSession::Done done) {
    auto request = std::make_shared<Request>(Request{std::move(text), std::move(done)});
    {
        std::unique_lock lock(mutex_);
        if (closed_) {
            lock.unlock();
            request->done({}, failures::closed());
            return [] {};
        }
        queue_.push_back(request);
        if (!worker_.joinable()) worker_ = std::thread([self = shared_from_this()] { self->serve(); });
    }
    wake_.notify_one();
    return [weak = weak_from_this(), request] {
        if (auto self = weak.lock()) self->cancel(request);
    };
}

void Pipeline::cancel(const std::shared_ptr<Request>& request) {
    TranslatorSession::Done done;
    {
        std::lock_guard lock(mutex_);
        queue_.erase(std::remove(queue_.begin(), queue_.end(), request), queue_.end());
        if (request->reported) return;
        // Told as cancelled before its programs are stopped: the worker that sees them die then
        // finds the sentence answered, and cannot tell the cancel as their failure.
        request->reported = true;
        done = std::move(request->done);
        // A streaming sentence stays where it is: the worker reads its answer and drops it.
        if (!streaming_ && current_ == request && group_) group_->kill();
    }
    done({}, failures::cancelled());
}

void Pipeline::report(const std::shared_ptr<Request>& request, Outcome outcome) {
    TranslatorSession::Done done;
    {
        std::lock_guard lock(mutex_);
        if (request->reported) return;
        request->reported = true;
        done = std::move(request->done);
    }
    done(std::move(outcome.text), std::move(outcome.failure));
}

void Pipeline::shutdown() {
    std::vector<std::shared_ptr<Request>> ending;
    std::thread worker;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        if (group_) group_->kill();
        ending.assign(queue_.begin(), queue_.end());
        queue_.clear();
        if (current_) ending.push_back(current_);
        worker = std::move(worker_);
    }
    wake_.notify_all();
    for (const auto& request : ending) report(request, {{}, failures::closed()});
    if (!worker.joinable()) return;
    if (worker.get_id() == std::this_thread::get_id()) worker.detach(); // it stops the programs on its way out
    else worker.join();
}

bool Pipeline::closedNow() {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::shared_ptr<ProgramGroup> Pipeline::replaceGroup(bool fresh) {
    std::shared_ptr<ProgramGroup> made = fresh ? std::make_shared<ProgramGroup>(programs_) : nullptr;
    std::shared_ptr<ProgramGroup> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(group_, made);
        if (closed_ && made) made->kill();
    }
    if (old) old->stop();
    return made;
}

void Pipeline::serve() {
    while (true) {
        std::shared_ptr<Request> request;
        bool answered;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
            if (closed_) break;
            request = std::move(queue_.front());
            queue_.pop_front();
            current_ = request;
            answered = request->reported;
        }
        if (!answered) {
            Outcome outcome = streaming_ ? translateStreaming(request->text) : translateOnce(request->text);
            // The pair translates some sentences to nothing ("will", "would"): the answer came whole and
            // was the sentence's own, so the sentence keeps its text instead of failing.
            if (!outcome.failure && outcome.text.empty() && hasText(request->text)) outcome.text = request->text;
            report(request, std::move(outcome));
        }
        std::lock_guard lock(mutex_);
        current_.reset();
    }
    replaceGroup(false);
}

Pipeline::Outcome Pipeline::translateStreaming(const std::string& text) {
    const auto giveUp = Clock::now() + limits_.deadline;
    std::optional<TranslationFailure> failure;
    for (int attempt = 0; attempt < 2 && (attempt == 0 || Clock::now() < giveUp); ++attempt) {
        if (closedNow()) return {{}, failures::closed()};
        // A program that ended, or an answer nobody asked for, since the last sentence: the pipeline
        // that did so is not trusted again.
        std::shared_ptr<ProgramGroup> group = group_;
        if (!group || !group->quiet()) {
            group = replaceGroup(true);
            if (auto why = group->start()) {
                replaceGroup(false);
                return {{}, closedNow() ? failures::closed() : *why};
            }
        }
        const std::uint64_t sentence = ++sentences_;
        std::string answer;
        switch (group->exchange(framed(text, sentence), false, '\0', giveUp, limits_.maximumOutputBytes, answer)) {
        case ProgramGroup::Read::late:
            // One stalled sentence must not hold up every later one.
            replaceGroup(false);
            return {{}, failures::late()};
        case ProgramGroup::Read::tooLarge:
            replaceGroup(false);
            return {{}, failures::tooLong()};
        case ProgramGroup::Read::ended:
            failure = group->death(std::min(giveUp, Clock::now() + endingGrace)).value_or(failures::outputClosed());
            break;
        case ProgramGroup::Read::answered:
            if (auto plain = unframed(answer, sentence)) {
                // The next sentence starts a fresh pipeline when this one lost a program or said more.
                if (!group->quiet()) replaceGroup(false);
                return {tidied(*plain), std::nullopt};
            }
            // Cut short by a program that ended, or not this sentence's answer at all.
            failure = group->death(Clock::now() + endingGrace).value_or(failures::mismatch());
            break;
        }
        replaceGroup(false);
    }
    if (closedNow()) return {{}, failures::closed()};
    return {{}, std::move(*failure)};
}

Pipeline::Outcome Pipeline::translateOnce(const std::string& text) {
    const auto giveUp = Clock::now() + limits_.deadline;
    std::shared_ptr<ProgramGroup> group = replaceGroup(true);
    Outcome outcome;
    std::string answer;
    const std::uint64_t sentence = ++sentences_;
    // The whole input, without the NUL that would flush a program that does not take it so.
    std::string input = framed(text, sentence);
    input.pop_back();
    if (auto why = group->start()) {
        outcome.failure = std::move(why);
    } else {
        switch (group->exchange(input, true, std::nullopt, giveUp, limits_.maximumOutputBytes, answer)) {
        case ProgramGroup::Read::late: outcome.failure = failures::late(); break;
        case ProgramGroup::Read::tooLarge: outcome.failure = failures::tooLong(); break;
        case ProgramGroup::Read::answered:
        case ProgramGroup::Read::ended:
            // Every program ran to its end and exited cleanly, and the answer is the sentence's own.
            outcome.failure = group->finish(giveUp);
            if (outcome.failure) break;
            if (auto plain = unframed(answer, sentence)) outcome.text = tidied(*plain);
            else outcome.failure = failures::mismatch();
            break;
        }
    }
    replaceGroup(false);
    return outcome;
}

} // namespace tavik::platform::apertium
