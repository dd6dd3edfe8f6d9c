/*
 * Builds the four errors that the Mailbox template throws or passes to a suspended task.
 */
#include "Mailbox/Mailbox.hpp"

namespace TavikServices::detail {

ServiceError mailboxClosedError() { return ServiceError("closed", "Mailbox is closed"); }

// The mailbox reads both numbers under its lock, so they describe the same moment, and throws only
// after unlocking.
ServiceError mailboxBackpressureError(std::int64_t queued, std::int64_t capacity) {
    return ServiceError("backpressure", "Bounded mailbox is full", std::nullopt,
                        ServiceError::Arguments{{"queued", std::to_string(queued)}, {"capacity", std::to_string(capacity)}});
}

ServiceError mailboxMultipleProducersError() {
    return ServiceError("multiple_producers", "Only one suspended producer is supported");
}

ServiceError mailboxMultipleConsumersError() {
    return ServiceError("multiple_consumers", "Only one mailbox consumer is supported");
}

} // namespace TavikServices::detail
