#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "translation/SystemTranslator.h"

namespace tavik::platform {

// A scripted system translator for tests. Pairs are keyed by the exact locale texts and are
// unsupported unless set. Translation is ROT13 of ASCII letters (its own inverse), reported inside
// translate() unless translations are held, in which case they wait for release().
class FakeSystemTranslator final : public SystemTranslator {
public:
    // Sessions reach their translator through a weak pointer: always create it with make().
    static std::shared_ptr<FakeSystemTranslator> make();
    static std::string transform(std::string_view text);

    // --- scripting ----------------------------------------------------------------------------
    void setStatus(std::string source, std::string target, TranslationPairStatus status);
    // The package configuration() names for the pair; none unless set.
    void setPackage(std::string source, std::string target, std::string package);
    void setLanguages(std::vector<std::string> languages);
    // Sessions are refused (makeSession returns nullptr) while set.
    void refuseSessions(bool refuse);
    // Every translation from now on waits until release() (or its cancellation).
    void holdTranslations(bool hold);
    // Reports the held translations; returns how many there were.
    std::size_t release();
    std::size_t heldCount() const;
    // The next translation fails with this.
    void failNextTranslation(TranslationFailure failure);

    // --- observations -------------------------------------------------------------------------
    std::size_t statusQueries() const;
    std::size_t sessionsMade() const;
    // "source/target: text" for every translation asked of any session, in order.
    std::vector<std::string> translations() const;

    // --- SystemTranslator ---------------------------------------------------------------------
    std::vector<std::string> supportedLanguages() const override;
    TranslationPairStatus status(std::string_view source, std::string_view target) const override;
    TranslationConfiguration configuration(std::string_view source, std::string_view target) const override;
    std::shared_ptr<TranslatorSession> makeSession(std::string_view source, std::string_view target) override;

private:
    class Session;
    struct Held {
        std::uint64_t id;
        std::string text;
        TranslatorSession::Done done;
    };
    TranslatorSession::Cancel translate(const std::string& pair, std::string text, TranslatorSession::Done done);

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, TranslationPairStatus> statuses_;
    std::map<std::pair<std::string, std::string>, std::string> packages_;
    std::vector<std::string> languages_;
    bool refuse_ = false;
    bool hold_ = false;
    std::deque<Held> held_;
    std::uint64_t nextId_ = 1;
    std::optional<TranslationFailure> nextFailure_;
    mutable std::size_t statusQueries_ = 0;
    std::size_t sessionsMade_ = 0;
    std::vector<std::string> translations_;
    std::weak_ptr<FakeSystemTranslator> self_;
};

} // namespace tavik::platform
