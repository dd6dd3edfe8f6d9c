// `tavik_tiny_recognizer CACHE`: writes a small recogniser of the shipped architecture, with random
// weights, into the model cache CACHE in the hub's layout, where sessions look for the on-device
// recogniser ("nemotron-3.5"): its configuration without a vocabulary, "vocab.txt" and one
// "model.safetensors" holding the checkpoint's names (one projection 8-bit quantised). What it says
// is noise, but it says something on every stretch of voice.

#include <filesystem>
#include <fstream>
#include <iostream>

#include "Download/ModelStore.hpp"
#include "Models/LocalModel.hpp"
#include "Network/TinyModel.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tavik_tiny_recognizer CACHE\n";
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
