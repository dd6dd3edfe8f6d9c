#pragma once

// Scripted auxiliary analysis, translation provider and language selector for tests.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Contracts/SessionContracts.hpp"
#include "Gate.hpp"

namespace TavikServices::testing {

struct AuxiliaryScript {
    struct Cue {
        std::uint64_t fed = 0; // emitted once this many samples were pushed
        AuxiliaryEvent event;
    };
    std::vector<Cue> cues;
    std::optional<ServiceError> prepareError;
    std::optional<Gate> prepareGate;   // prepare() waits for it
    std::optional<Gate> pushGate;      // every push waits for it
    std::optional<ServiceError> pushError;
    std::vector<AuxiliaryEvent> onDrain; // emitted by finish(drain: true)
};

class ScriptedAuxiliarySession final : public AuxiliarySession {
public:
    ScriptedAuxiliarySession(std::uint32_t source, std::uint64_t session, AuxiliaryScript script);

    const Mailbox<AuxiliaryEvent>& events() const noexcept override { return events_; }
    Async<void> prepare() override;
    Async<void> push(AuxiliaryInput input) override;
    Async<void> finish(bool drain) override;

    std::uint32_t source() const { return source_; }
    std::uint64_t session() const { return session_; }
    std::vector<AuxiliaryInput> inputs() const;
    std::vector<bool> finishes() const;

private:
    std::uint32_t source_;
    std::uint64_t session_;
    AuxiliaryScript script_;
    Mailbox<AuxiliaryEvent> events_{64};
    mutable std::mutex mutex_;
    std::uint64_t fed_ = 0;
    std::size_t nextCue_ = 0;
    std::vector<AuxiliaryInput> inputs_;
    std::vector<bool> finishes_;
};

class ScriptedAuxiliaryFactory final : public AuxiliaryFactory {
public:
    explicit ScriptedAuxiliaryFactory(AuxiliaryScript script = {});
    std::shared_ptr<AuxiliarySession> make(std::uint32_t source, std::uint64_t session) override;

    std::optional<ServiceError> makeError;
    std::vector<std::shared_ptr<ScriptedAuxiliarySession>> sessions() const;

private:
    AuxiliaryScript script_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<ScriptedAuxiliarySession>> sessions_;
};

// Answers jobs in order from a list of scripted answers (the last one repeats).
class ScriptedTranslationProvider final : public TranslationProvider {
public:
    struct Answer {
        std::vector<std::string> partials; // emitted before the result
        std::string text;
        std::vector<TranslationRun> runs;
        std::optional<ServiceError> error;
        std::optional<Gate> gate;          // waits for it before answering (cancellable)
    };
    explicit ScriptedTranslationProvider(std::vector<Answer> answers);

    using TranslationProvider::translate;
    Async<TranslationResult> translateResult(TranslationJob job, Emit emit) override;
    Async<std::string> translate(TranslationJob job) override;

    std::vector<TranslationJob> jobs() const;

private:
    std::vector<Answer> answers_;
    mutable std::mutex mutex_;
    std::vector<TranslationJob> jobs_;
};

// Decides selection requests from a list of decisions (the last one repeats).
class ScriptedLanguageSelector final : public LanguageSelecting {
public:
    struct Answer {
        LanguageSelectionDecision decision;
        std::optional<ServiceError> error;
        std::optional<Gate> gate;
    };
    explicit ScriptedLanguageSelector(std::vector<Answer> answers);
    Async<LanguageSelectionDecision> select(LanguageSelectionRequest request) override;
    std::vector<LanguageSelectionRequest> requests() const;

private:
    std::vector<Answer> answers_;
    mutable std::mutex mutex_;
    std::vector<LanguageSelectionRequest> requests_;
};

} // namespace TavikServices::testing
