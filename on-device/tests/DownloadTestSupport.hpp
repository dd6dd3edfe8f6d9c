#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Async/Async.hpp"
#include "Download/ModelTransfer.hpp"
#include "Foundation/ServiceError.hpp"
#include "Records/Json.hpp"

namespace TavikOnDevice::testing {

// The commit every test repository resolves to, and a content two of its paths share.
inline const std::string kSha = "0123456789abcdef0123456789abcdef01234567";
inline const std::string kShared = "{\"vocab\":[1,2,3]}";

inline std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// 300,000 bytes by default, not repeating within a small window.
inline std::string weights(std::size_t size = 300'000) {
    std::string content;
    for (std::size_t i = 0; i < size; ++i) content += static_cast<char>('a' + (i * 7) % 26);
    return content;
}

// What a download task ends with: "" for success, a ModelTransferError's text form, a
// ServiceError's code, "json" or "cancelled".
inline std::string outcomeOf(const TavikServices::Task<void>& task) {
    try {
        task.get();
        return "";
    } catch (const ModelTransferError& error) {
        return error.what();
    } catch (const TavikServices::ServiceError& error) {
        return error.code();
    } catch (const TavikServices::JsonError&) {
        return "json";
    } catch (const TavikServices::TaskCancelled&) {
        return "cancelled";
    }
}

} // namespace TavikOnDevice::testing
