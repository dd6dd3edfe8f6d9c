/*
 * Supplies the process-wide table of engine functions, filled either from the linked C library or,
 * in a build without one, from stubs that answer nothing. The choice is made at compile time, so
 * callers use the same table in both builds.
 */
#include "Engine/EngineLibrary.hpp"

#if TAVIK_SERVICES_HAS_ENGINE_LIBRARY
#include <tavik_ffi.h>
#endif

namespace TavikServices {

#if TAVIK_SERVICES_HAS_ENGINE_LIBRARY

const EngineLibrary& EngineLibrary::system() {
    // Initialisers are matched by position and must follow the member order of EngineLibrary.
    // engineDestroy and snapshot share one signature, so swapping them would still compile.
    static const EngineLibrary library{
        tavik_abi_version,           tavik_engine_create,          tavik_engine_destroy,
        tavik_engine_command,        tavik_engine_push_audio,      tavik_engine_read_audio,
        tavik_engine_snapshot,       tavik_engine_snapshot_changes, tavik_engine_source_status,
        tavik_engine_wait_snapshot,  tavik_string_free,
    };
    return library;
}

#else

namespace {
std::uint32_t noVersion() { return 0; }
char* noReply(std::uint64_t) { return nullptr; }
char* noJsonReply(const std::uint8_t*, std::size_t) { return nullptr; }
char* noCommand(std::uint64_t, const std::uint8_t*, std::size_t) { return nullptr; }
char* noPush(std::uint64_t, std::uint32_t, std::uint64_t, std::uint64_t, const float*, std::size_t) { return nullptr; }
char* noRead(std::uint64_t, std::uint32_t, std::uint64_t, float*, std::size_t) { return nullptr; }
char* noChanges(std::uint64_t, const std::uint8_t*, std::size_t, std::uint32_t) { return nullptr; }
char* noStatus(std::uint64_t, std::uint32_t) { return nullptr; }
char* noWait(std::uint64_t, std::uint64_t, std::uint32_t) { return nullptr; }
// The stubs above hand out null replies, so there is nothing to release.
void noFree(char*) {}
} // namespace

const EngineLibrary& EngineLibrary::system() {
    static const EngineLibrary library{noVersion, noJsonReply, noReply, noCommand, noPush,  noRead,
                                       noReply,   noChanges,   noStatus, noWait,   noFree};
    return library;
}

#endif

} // namespace TavikServices
