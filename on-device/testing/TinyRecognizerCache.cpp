// `tavik_tiny_recognizer CACHE`: writes a small recogniser of the shipped architecture, with random
// weights, into the model cache CACHE in the hub's layout, where sessions look for the on-device
// recogniser ("nemotron-3.5"): its configuration without a vocabulary, "vocab.txt" and one
// "model.safetensors" holding the checkpoint's names (one projection 8-bit quantised). What it says
// is noise, but it says something on every stretch of voice.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "Download/ModelStore.hpp"
#include "Models/LocalModel.hpp"
#include "Network/TinyModel.hpp"

int main(int argc, char** argv) {
    const std::string usage = "usage: tavik_tiny_recognizer CACHE\n";
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help" || first == "-h") {
        std::cout << usage;
        return 0;
    }
    // An option is never a cache folder: it is refused, not created.
    if (argc != 2 || first.empty() || first.front() == '-') {
        std::cerr << usage;
        return 2;
    }
    namespace fs = std::filesystem;
    using namespace TavikNemotron;
    const auto model = TavikServices::LocalModel::named("nemotron-3.5");
    const auto store = TavikOnDevice::ModelStore::forCache(argv[1]);
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    const fs::path snapshot = store.snapshotEntry(model, commit, "config.json").parent_path();
    fs::create_directories(snapshot);

    std::ofstream(snapshot / "config.json") << testing::tinyConfigText("", false);
    std::ofstream vocabulary(snapshot / "vocab.txt");
    for (const auto& piece : NemotronASRConfig::decode(cleanConfigText(testing::tinyConfigText())).vocabulary)
        vocabulary << piece << "\n";
    testing::writeSafeTensors(snapshot / "model.safetensors", testing::tinyCheckpoint().stored);
    store.writeMainRef(model, commit);
    std::cout << snapshot.string() << "\n";
    return 0;
}
