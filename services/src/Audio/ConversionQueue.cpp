/*
 * Runs posted work and a coalesced signal handler, one at a time, on a dedicated thread. Posting
 * appends to a deque under the mutex and releases a semaphore; signalling sets an atomic flag and
 * releases the semaphore only when the flag was clear. The loop wakes, takes the whole batch, runs
 * it, then runs the handler if the flag was up, and repeats until a pass finds neither. The state
 * is shared with the thread, so it can outlive the queue object.
 */
#include "Audio/ConversionQueue.hpp"

#include <pthread.h>

#include <deque>
#include <mutex>
#include <semaphore>
#include <thread>

namespace TavikServices {

struct ConversionQueue::State {
    std::counting_semaphore<> wake{0};
    std::atomic<bool> signalled{false};
    std::atomic<bool> signalCancelled{false};
    std::mutex mutex;
    std::deque<tavik::platform::Work> work;
    bool stopping = false;
    std::function<void()> handler;
    std::thread thread;
    std::thread::id id;
};

namespace {

void run(const std::shared_ptr<ConversionQueue::State>& state);

} // namespace

ConversionQueue::ConversionQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    // The new thread locks this mutex first in run, so no work can call runningInThisThread before
    // the id is stored.
    std::lock_guard lock(state_->mutex);
    // Linux accepts at most 15 characters in a thread name and rejects longer ones.
    state_->thread = std::thread([state = state_, name = label_.substr(0, 15)] {
        pthread_setname_np(pthread_self(), name.c_str());
        run(state);
    });
    state_->id = state_->thread.get_id();
}

ConversionQueue::~ConversionQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.release();
    // Work running on this thread may destroy the queue. A thread cannot join itself, so it is
    // detached, and its own reference keeps the state alive until run returns.
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        state_->thread.detach();
    } else {
        state_->thread.join();
    }
}

void ConversionQueue::setHandler(std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

void ConversionQueue::signal() noexcept {
    if (state_->signalCancelled.load(std::memory_order_acquire)) return;
    if (!state_->signalled.exchange(true, std::memory_order_acq_rel)) state_->wake.release();
}

void ConversionQueue::cancelSignal() noexcept { state_->signalCancelled.store(true, std::memory_order_release); }

void ConversionQueue::post(tavik::platform::Work work) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->work.push_back(std::move(work));
    }
    state_->wake.release();
}

bool ConversionQueue::runningInThisThread() const { return std::this_thread::get_id() == state_->id; }

namespace {

void run(const std::shared_ptr<ConversionQueue::State>& state) {
    {
        std::lock_guard lock(state->mutex); // the constructor has stored the thread id
    }
    for (;;) {
        state->wake.acquire();
        for (;;) {
            std::deque<tavik::platform::Work> batch;
            std::function<void()> handler;
            {
                std::lock_guard lock(state->mutex);
                if (state->stopping) return;
                batch.swap(state->work);
                handler = state->handler;
            }
            for (auto& work : batch) work();
            // The flag is cleared before the handler runs, so a signal raised during the handler
            // sets it again and gives another pass.
            bool signalled = state->signalled.exchange(false, std::memory_order_acq_rel);
            if (signalled && handler && !state->signalCancelled.load(std::memory_order_acquire)) handler();
            if (batch.empty() && !signalled) break;
        }
    }
}

} // namespace

} // namespace TavikServices
