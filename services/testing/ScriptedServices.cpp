/*
 * Stands in for analysis, translation and language selection with prepared outcomes, and records
 * what each was asked. The auxiliary session releases events as its sample count grows, while the
 * provider and the selector pick an answer by how many requests came before. Inputs and counters
 * are guarded by a mutex that is released before any wait, so recorded requests can be inspected
 * while an answer is held at its gate.
 */
#include "ScriptedServices.hpp"

namespace TavikServices::testing {

ScriptedAuxiliarySession::ScriptedAuxiliarySession(std::uint32_t source, std::uint64_t session, AuxiliaryScript script)
    : source_(source), session_(session), script_(std::move(script)) {}

Async<void> ScriptedAuxiliarySession::prepare() {
    if (script_.prepareGate) co_await script_.prepareGate->wait();
    if (script_.prepareError) throw *script_.prepareError;
}

Async<void> ScriptedAuxiliarySession::push(AuxiliaryInput input) {
    if (script_.pushGate) co_await script_.pushGate->wait();
    // A push that fails here is neither counted nor recorded in inputs().
    if (script_.pushError) throw *script_.pushError;
    std::lock_guard lock(mutex_);
    // The size has to be read before the input is moved into the list.
    fed_ += input.block.samples.size();
    inputs_.push_back(std::move(input));
    while (nextCue_ < script_.cues.size() && script_.cues[nextCue_].fed <= fed_) {
        try {
            events_.offer(script_.cues[nextCue_].event);
        } catch (...) {
        }
        // Advances even when the offer throws, so a refused event is dropped rather than retried.
        // Cues need ascending positions, as a later one is not looked at until those before it are
        // done.
        ++nextCue_;
    }
}

Async<void> ScriptedAuxiliarySession::finish(bool drain) {
    std::lock_guard lock(mutex_);
    finishes_.push_back(drain);
    if (drain) {
        for (const auto& event : script_.onDrain) {
            try {
                events_.offer(event);
            } catch (...) {
            }
        }
    }
    // Closing comes last, so the drain events are offered while the stream is still open; without
    // drain they are left out.
    events_.finish();
    co_return;
}

std::vector<AuxiliaryInput> ScriptedAuxiliarySession::inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
}

std::vector<bool> ScriptedAuxiliarySession::finishes() const {
    std::lock_guard lock(mutex_);
    return finishes_;
}

ScriptedAuxiliaryFactory::ScriptedAuxiliaryFactory(AuxiliaryScript script) : script_(std::move(script)) {}

std::shared_ptr<AuxiliarySession> ScriptedAuxiliaryFactory::make(std::uint32_t source, std::uint64_t session) {
    // A failed make adds nothing to sessions().
    if (makeError) throw *makeError;
    auto made = std::make_shared<ScriptedAuxiliarySession>(source, session, script_);
    std::lock_guard lock(mutex_);
    sessions_.push_back(made);
    return made;
}

std::vector<std::shared_ptr<ScriptedAuxiliarySession>> ScriptedAuxiliaryFactory::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

ScriptedTranslationProvider::ScriptedTranslationProvider(std::vector<Answer> answers) : answers_(std::move(answers)) {}

Async<TranslationResult> ScriptedTranslationProvider::translateResult(TranslationJob job, Emit emit) {
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        // The index is the number of earlier jobs, so it must be read before this one is added.
        // With two answers, the first three jobs use 0, 1 and 1. The empty case is split off
        // because size() - 1 would wrap around; it gives a default answer with empty text.
        answer = answers_.empty() ? Answer{} : answers_[std::min(jobs_.size(), answers_.size() - 1)];
        jobs_.push_back(std::move(job));
    }
    // Partials go out before the gate and the error, so a scripted failure can follow partial
    // output.
    for (auto& partial : answer.partials) co_await emit(partial);
    if (answer.gate) co_await answer.gate->wait();
    if (answer.error) throw *answer.error;
    co_return TranslationResult{answer.text, answer.runs};
}

Async<std::string> ScriptedTranslationProvider::translate(TranslationJob job) {
    // Uses the same path, so both kinds of call draw on one answer list and appear in jobs(); the
    // runs are discarded.
    TranslationResult result = co_await translateResult(std::move(job), nullptr);
    co_return result.text;
}

std::vector<TranslationJob> ScriptedTranslationProvider::jobs() const {
    std::lock_guard lock(mutex_);
    return jobs_;
}

ScriptedLanguageSelector::ScriptedLanguageSelector(std::vector<Answer> answers) : answers_(std::move(answers)) {}

Async<LanguageSelectionDecision> ScriptedLanguageSelector::select(LanguageSelectionRequest request) {
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        // Chosen by the count of earlier requests, before this one is stored. The answer is
        // copied, so the wait below needs no lock.
        answer = answers_.empty() ? Answer{} : answers_[std::min(requests_.size(), answers_.size() - 1)];
        requests_.push_back(std::move(request));
    }
    if (answer.gate) co_await answer.gate->wait();
    // An error takes precedence over the decision, and is raised only once the gate has opened.
    if (answer.error) throw *answer.error;
    co_return answer.decision;
}

std::vector<LanguageSelectionRequest> ScriptedLanguageSelector::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

} // namespace TavikServices::testing
