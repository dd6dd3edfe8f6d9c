// Model file download throughput from the loopback hosting service, against a plain copy of a file
// of the same size on the same disk. Files go beside the benchmark program (the build folder), or
// into TAVIK_BENCH_SCRATCH when it is set (for example /dev/shm, to leave the disk out).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "Async/Async.hpp"
#include "Download/FileVerification.hpp"
#include "Download/ModelFileDownload.hpp"
#include "FakeModelHost.hpp"

namespace {

namespace fs = std::filesystem;
using tavik::testing::FakeModelHost;

// Used both to register the repository and to build the URL, so the two cannot drift apart.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

// The process id keeps two simultaneous runs apart, but the benchmarks of one process share the
// folder. Each one deletes it when done, which works because they run one after another. Without
// the variable, the folder goes beside the executable, found through Linux's /proc.
fs::path scratchFolder() {
    fs::path folder = (std::getenv("TAVIK_BENCH_SCRATCH") ? fs::path(std::getenv("TAVIK_BENCH_SCRATCH")) : fs::read_symlink("/proc/self/exe").parent_path()) / ("download-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    return folder;
}

// Fills the buffer from a xorshift generator, taking the low byte of each state. The fixed seed
// makes equal sizes give equal bytes on each run; it must not be zero, since shifts and XORs would
// then yield zero forever.
std::string content(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<char>(x);
    }
    return bytes;
}

void DownloadFromLoopback(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    FakeModelHost host;
    host.addRepository("owner/name", kSha, {{"model.safetensors", content(size), true}});
    auto transport = TavikOnDevice::makeDownloadTransport();
    const fs::path folder = scratchFolder();
    const std::string url = host.baseURL() + "owner/name/resolve/" + kSha + "/model.safetensors";
    for (auto _ : state) {
        TavikOnDevice::ModelFileDownload download(folder / "file.download", folder / "file.resume", nullptr);
        // get() blocks until the run ends, so the objects the lambda captures by reference outlive
        // it.
        TavikServices::spawn(TavikServices::SerialExecutor::make(), [&]() { return download.run(url, *transport); }).get();
    }
    // Checked after the timed loop, so it sees the file left by the last iteration and compares
    // its length, not its bytes.
    if (fs::file_size(folder / "file.download") != size) state.SkipWithError("incomplete download");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
    fs::remove_all(folder);
}

void PlainFileCopy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const fs::path folder = scratchFolder();
    // The temporary stream closes at the end of this statement, so the source is flushed before
    // the first copy.
    std::ofstream(folder / "source", std::ios::binary) << content(size);
    // From the second iteration on the target exists, and copy_file would throw without
    // overwrite_existing.
    for (auto _ : state) fs::copy_file(folder / "source", folder / "copy", fs::copy_options::overwrite_existing);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
    fs::remove_all(folder);
}

// What installation does after each download: the SHA-256 of the whole file.
void VerifySha256(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const fs::path folder = scratchFolder();
    std::string bytes = content(size);
    std::ofstream(folder / "file", std::ios::binary) << bytes;
    // Hashed from memory before the loop, so only verify is timed.
    const std::string hash = FakeModelHost::sha256Hex(bytes);
    for (auto _ : state)
        if (!TavikOnDevice::verify(folder / "file", static_cast<std::int64_t>(size), hash, true)) state.SkipWithError("mismatch");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
    fs::remove_all(folder);
}

} // namespace

// 64 << 20 is 67,108,864 bytes (64 MiB). Wall-clock time counts waits on the socket and disk,
// which CPU time would miss.
BENCHMARK(DownloadFromLoopback)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainFileCopy)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(VerifySha256)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
