#pragma once

#include "Async/Task.hpp"
#include "Mailbox/Mailbox.hpp"
#include "Records/CaptionRecords.hpp"

namespace TavikServices {

// One audio source: offers 16 kHz mono blocks to `blocks` and finishes it when it stops (without an
// error) or fails (with the error).
class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    virtual const Mailbox<PCMBlock>& blocks() const noexcept = 0;
    virtual Async<void> start() = 0;
    virtual Async<void> stop() = 0;
};

} // namespace TavikServices
