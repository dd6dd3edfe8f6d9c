#pragma once

#include <cstddef>
#include <cstdint>

namespace TavikServices {

// The caption engine's eleven C functions. The engine client calls the engine only through such a
// table; `system()` is the linked engine library, tests may pass another table.
struct EngineLibrary {
    std::uint32_t (*abiVersion)();
    char* (*engineCreate)(const std::uint8_t* json, std::size_t length);
    char* (*engineDestroy)(std::uint64_t handle);
    char* (*engineCommand)(std::uint64_t handle, const std::uint8_t* json, std::size_t length);
    char* (*pushAudio)(std::uint64_t handle, std::uint32_t source, std::uint64_t session, std::uint64_t start,
                       const float* samples, std::size_t count);
    char* (*readAudio)(std::uint64_t handle, std::uint32_t source, std::uint64_t start, float* out,
                       std::size_t count);
    char* (*snapshot)(std::uint64_t handle);
    char* (*snapshotChanges)(std::uint64_t handle, const std::uint8_t* json, std::size_t length,
                             std::uint32_t timeoutMilliseconds);
    char* (*sourceStatus)(std::uint64_t handle, std::uint32_t source);
    char* (*waitSnapshot)(std::uint64_t handle, std::uint64_t after, std::uint32_t timeoutMilliseconds);
    void (*stringFree)(char* reply);

    // The engine library linked into this build. Without one, every function answers as a library
    // of an unsupported interface version would.
    static const EngineLibrary& system();
};

} // namespace TavikServices
