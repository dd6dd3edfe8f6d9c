#pragma once

// The bilingual verifier: hears one short stretch of captured audio in the source's current locale
// and in one candidate locale, one after the other, and reports both lanes. It decides nothing yet:
// every report is "insufficient", with a reason that says whether both lanes completed.
//
// A serialised component; create it with std::make_shared.

#include <memory>

#include "SystemSpeech/ProbeLane.hpp"

namespace TavikServices {

// A caption the verification refers to; carried through unchanged.
struct VerificationBase {
    CaptionKey key;
    std::uint64_t textRevision = 0;

    friend bool operator==(const VerificationBase&, const VerificationBase&) = default;
};

struct VerificationRequest {
    std::uint32_t source = 0;
    std::uint64_t session = 0;
    std::uint64_t epoch = 0;
    SampleRange range;
    std::string current;
    std::string candidate;
    std::vector<float> samples;
    std::vector<VerificationBase> base;
};

enum class VerificationOutcome { keep, switch_, insufficient, suspectedMixed };

// "keep", "switch", "insufficient" or "suspected_mixed".
std::string_view rawValue(VerificationOutcome outcome) noexcept;

struct VerificationReport {
    std::uint32_t source = 0;
    std::uint64_t session = 0;
    std::uint64_t epoch = 0;
    SampleRange range;
    std::vector<VerificationBase> base;
    std::vector<VerificationLane> lanes; // current locale first; empty in a busy report
    VerificationOutcome outcome = VerificationOutcome::insufficient;
    std::string reason;                  // "incomplete_evidence", "calibration_missing" or "busy"

    friend bool operator==(const VerificationReport&, const VerificationReport&) = default;
};

void writeJson(JsonWriter& writer, const VerificationBase& base);
void readJson(const JSON& json, VerificationBase& base);
void writeJson(JsonWriter& writer, const VerificationReport& report);
void readJson(const JSON& json, VerificationReport& report);

class BilingualVerifier : public std::enable_shared_from_this<BilingualVerifier> {
public:
    // Sessions of the system recogniser: final results only, no downloads.
    BilingualVerifier();
    BilingualVerifier(ProbeSessionMaker make, tavik::platform::Duration timeout, ProbeEnvironment environment = {});

    // Throws "verification_input" for an invalid request, or TaskCancelled.
    Async<VerificationReport> verify(VerificationRequest request);

    // One lane: recognises `samples` (at `range` on the source's timeline) in `locale` with a session
    // from `make`, fed in chunks of 1,600 samples and drained, all within `timeout`. Never fails:
    // errors, the deadline and cancellation come back as the lane's status.
    static Async<VerificationLane> recognize(std::string locale, std::vector<float> samples, SampleRange range,
                                             tavik::platform::Duration timeout, std::uint32_t source, std::uint64_t epoch,
                                             ProbeSessionMaker make, ProbeEnvironment environment = {});

    ProbeSessionMaker make;
    tavik::platform::Duration timeout;

private:
    ProbeEnvironment environment_;
    std::shared_ptr<SerialExecutor> executor_;
    bool busy_ = false;
};

} // namespace TavikServices
