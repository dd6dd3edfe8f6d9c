/*
 * Reduces an installation's exception to a short text and the few facts on which retrying depends.
 * The worker passes in what it caught; the text function also serves the hub when writing the
 * queue fails.
 */
#include "Hub/InstallFailure.hpp"

#include <system_error>

#include "Download/ModelTransfer.hpp"
#include "Foundation/ServiceError.hpp"

namespace TavikOnDevice {

std::string platformFailureText(const std::exception& error) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const std::error_category& category = system->code().category();
        // Both standard categories get one name, so the text does not depend on which of them a
        // library call used.
        bool posix = category == std::generic_category() || category == std::system_category();
        return std::string(posix ? "posix" : category.name()) + " (" + std::to_string(system->code().value()) + ")";
    }
    if (const auto* service = dynamic_cast<const TavikServices::ServiceError*>(&error)) return service->code();
    return error.what();
}

InstallFailure describeInstallFailure(const std::exception_ptr& error) {
    InstallFailure failure;
    // Rethrowing lets the handlers sort the error by type; the general `std::exception` handler
    // must stay behind the specific ones.
    try {
        std::rethrow_exception(error);
    } catch (const ModelTransferError& transfer) {
        failure.detail = transfer.what();
        failure.integrity = transfer.kind() == ModelTransferError::Kind::integrity;
        failure.retryDelay = transfer.retryDelay();
    } catch (const TavikServices::ServiceError& service) {
        failure.detail = service.code();
        // Other service codes leave all flags unset, which the worker treats as final.
        failure.connection = service.code() == "http_connection";
    } catch (const std::exception& other) {
        failure.detail = platformFailureText(other);
    } catch (...) {
        failure.detail = "unknown";
    }
    return failure;
}

} // namespace TavikOnDevice
