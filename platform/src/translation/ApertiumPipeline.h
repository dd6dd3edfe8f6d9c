#pragma once

// How a session of the system translator runs its sentences: one worker thread, and apertium's
// programs started through the ProgramGroup driver. Used by ApertiumTranslator.cpp only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "translation/ApertiumProcess.h"
#include "translation/SystemTranslator.h"

namespace tavik::platform::apertium {

// One worker thread translates the session's sentences one at a time, in one of two ways:
//
// - streaming: the mode's programs, each given with its option to flush at a NUL, stay running
//   between sentences. Each sentence goes in framed by two blocks that name it, and its answer is
//   taken only when it comes back whole inside them. An answer that is not the sentence's own, or a
//   program that ends while a sentence is in flight, discards the pipeline, and the sentence is
//   tried once more on a fresh one; the second failure is the sentence's. A program that ended or
//   an answer that came unasked while the pipeline was idle is noticed before the next sentence is
//   sent, which then starts a fresh pipeline. A cancelled sentence is reported at once; its answer
//   is still read and dropped, so the pipeline stays warm.
// - per sentence: the programs run for each sentence, which is their whole input, framed as above;
//   its answer is taken only when it came back whole and every program exited with status 0. A
//   cancel kills them.
//
// Either way a sentence not answered within the deadline, or whose answer is too long, stops the
// whole process group. An empty answer taken as above is the sentence's translation: the sentence
// keeps its own text.
//
// translate() and the Cancel it returns may be called from any thread; Done runs on the worker
// thread, or inside Cancel or shutdown() for a cancelled sentence.
class Pipeline : public std::enable_shared_from_this<Pipeline> {
public:
    struct Limits {
        std::size_t maximumOutputBytes = 1 << 20;
        std::chrono::milliseconds deadline{10000};
    };

    static std::shared_ptr<Pipeline> streaming(std::vector<std::vector<std::string>> programs, Limits limits);
    static std::shared_ptr<Pipeline> perSentence(std::vector<std::vector<std::string>> programs, Limits limits);
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline();

    TranslatorSession::Cancel translate(std::string text, TranslatorSession::Done done);
    // Stops for good: waiting and running sentences end as cancelled, later ones fail. Returns once
    // the programs have been stopped and the worker has ended, except when called from a Done on
    // the worker.
    void shutdown();

private:
    struct Request;
    struct Outcome {
        std::string text;
        std::optional<TranslationFailure> failure;
    };

    Pipeline(std::vector<std::vector<std::string>> programs, bool streaming, Limits limits);

    void cancel(const std::shared_ptr<Request>& request);
    // Runs the request's Done once, whoever comes first (the answer, a cancel, a shutdown).
    void report(const std::shared_ptr<Request>& request, Outcome outcome);
    void serve();
    Outcome translateStreaming(const std::string& text);
    Outcome translateOnce(const std::string& text);
    // The worker's group: replaced under the lock, so a canceller on another thread finds it.
    std::shared_ptr<ProgramGroup> replaceGroup(bool fresh);
    bool closedNow();

    const std::vector<std::vector<std::string>> programs_;
    const bool streaming_;
    const Limits limits_;

    std::mutex mutex_; // guards what follows up to the worker's own state
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Request>> queue_;
    std::shared_ptr<Request> current_; // the sentence the worker is on
    bool closed_ = false;
    std::shared_ptr<ProgramGroup> group_; // written by the worker only
    std::thread worker_;

    std::uint64_t sentences_ = 0; // the worker's own: numbers the framed sentences
};

} // namespace tavik::platform::apertium
