#pragma once

// One long-lived pipeline of an apertium mode's programs for one language pair. Used by
// ApertiumTranslator.cpp only.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "translation/ApertiumProcess.h"
#include "translation/SystemTranslator.h"

namespace tavik::platform::apertium {

// The mode's programs, each given as an argument vector with its option to flush at a NUL, run
// connected by pipes in one process group with the translator environment, never through a shell.
// One worker thread feeds them one sentence at a time, each ended by a NUL, and reads the answer up
// to the NUL that ends it.
//
// The pipeline stays running between sentences. A cancelled sentence is reported at once; its
// answer is still read and dropped, so the pipeline stays warm for the next one. A sentence that is
// not answered within the deadline, or whose answer is too long, stops the whole process group; the
// next sentence starts a fresh pipeline. A pipeline that dies is started again once for the same
// sentence; if that one dies too, the failure names the program that ended and its last error line.
//
// translate() and the Cancel it returns may be called from any thread; Done runs on the worker
// thread, or inside Cancel or shutdown() for a cancelled sentence. Created with make().
class Pipeline : public std::enable_shared_from_this<Pipeline> {
public:
    struct Limits {
        std::size_t maximumOutputBytes = 1 << 20;
        std::chrono::milliseconds deadline{10000};
    };

    static std::shared_ptr<Pipeline> make(std::vector<std::vector<std::string>> stages, Limits limits);
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline();

    TranslatorSession::Cancel translate(std::string text, TranslatorSession::Done done);
    // Stops the pipeline for good: waiting and running sentences end as cancelled, later ones fail.
    // Returns once the programs have been stopped, except when called from a Done on the worker.
    void shutdown();

private:
    struct Request;
    struct Outcome {
        std::string text;
        std::optional<TranslationFailure> failure;
    };
    enum class Exchange { answered, dead, late, tooLarge };

    Pipeline(std::vector<std::vector<std::string>> stages, Limits limits);

    void cancel(const std::shared_ptr<Request>& request);
    // Runs the request's Done once, whoever comes first (the answer, a cancel, a shutdown).
    void report(const std::shared_ptr<Request>& request, Outcome outcome);
    void serve();
    Outcome translateOne(const std::string& text);
    Exchange exchange(const std::string& text, std::chrono::steady_clock::time_point giveUp, std::string& answer,
                      bool& leftover);
    bool start(std::string& why);
    TranslationFailure deathOf(std::chrono::steady_clock::time_point giveUp);
    void readErrors(std::size_t stage);
    void stop();
    bool closedNow();

    const std::vector<std::vector<std::string>> stages_;
    const Limits limits_;

    std::mutex mutex_; // guards what follows up to the worker's own state
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Request>> queue_;
    std::shared_ptr<Request> current_; // the sentence the worker is on
    bool closed_ = false;
    pid_t group_ = 0; // the running pipeline's process group; 0 when none runs
    std::thread worker_;

    // The worker's own state.
    std::vector<pid_t> pids_;
    int input_ = -1;
    int output_ = -1;
    std::vector<int> errors_;        // each program's standard error, -1 once it closed
    std::vector<LastLine> lastLines_; // what each program said last on it
};

} // namespace tavik::platform::apertium
