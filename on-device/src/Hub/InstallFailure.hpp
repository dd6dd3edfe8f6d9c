#pragma once

#include <exception>
#include <optional>
#include <string>

namespace TavikOnDevice {

// What the download worker needs to know of one failed installation.
struct InstallFailure {
    std::string detail;               // the text shown with the job
    bool connection = false;          // the service could not be reached or the transfer broke off
    bool integrity = false;           // a downloaded file did not verify
    std::optional<double> retryDelay; // seconds, for a temporary answer of the service
};

// Sorts an installation's error: ModelTransferError by its kind, with its text form; the transport's
// "http_connection" as a connection failure; file-system errors as "<domain> (<code>)".
InstallFailure describeInstallFailure(const std::exception_ptr& error);

// "<domain> (<code>)" for a platform error: "posix (28)" for an errno value; the error's own text
// for anything without a numeric code.
std::string platformFailureText(const std::exception& error);

} // namespace TavikOnDevice
