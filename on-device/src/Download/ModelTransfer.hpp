#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "Http/HTTPTransport.hpp"

namespace TavikOnDevice {

// Progress of one model's installation, in bytes of all its files.
struct ModelTransferProgress {
    std::int64_t completed = 0;
    std::int64_t total = 0;
    bool verifying = false; // files are being verified rather than downloaded

    friend bool operator==(const ModelTransferProgress&, const ModelTransferProgress&) = default;
};

// Why a model transfer failed. `what()` is the text form the hub shows, for example
// "http(503, Optional(120.0))", "integrity(\"config.json\")" or "storage".
class ModelTransferError : public std::exception {
public:
    enum class Kind { http, integrity, metadata, storage, ownership };

    static ModelTransferError http(std::int64_t status, std::optional<double> delay);
    static ModelTransferError integrity(std::string path);
    static ModelTransferError metadata() { return ModelTransferError(Kind::metadata); }
    static ModelTransferError storage() { return ModelTransferError(Kind::storage); }
    static ModelTransferError ownership() { return ModelTransferError(Kind::ownership); }

    Kind kind() const noexcept { return kind_; }
    std::int64_t status() const noexcept { return status_; }            // http only
    std::optional<double> delay() const noexcept { return delay_; }      // http only: the server's hint
    const std::string& path() const noexcept { return path_; }           // integrity only

    // Seconds to wait before trying again when the failure is temporary; nullopt when it is not.
    std::optional<double> retryDelay() const noexcept;

    const char* what() const noexcept override { return text_.c_str(); }

    friend bool operator==(const ModelTransferError& a, const ModelTransferError& b) noexcept {
        return a.text_ == b.text_;
    }

private:
    explicit ModelTransferError(Kind kind);

    Kind kind_;
    std::int64_t status_ = 0;
    std::optional<double> delay_;
    std::string path_;
    std::string text_;
};

// Accepts a finished exchange: returns its status when it lies in 200 to 299, otherwise throws
// ModelTransferError::http with the delay read from "Retry-After" (seconds or an HTTP date, counted
// from `now`) or from the "t" parameter of "RateLimit". A reply without a valid status is not an
// HTTP response and throws ModelTransferError::metadata.
std::int64_t checkResponse(const TavikServices::HTTPReply& reply,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace TavikOnDevice
