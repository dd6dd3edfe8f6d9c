// The recogniser loaded by repository through the registry's hub client, against a hosting
// service on 127.0.0.1: the access token in every request, a snapshot that lacks its weight files
// fetched, a failed fetch reported as the download reports it, and ids the hub does not take.

#include "Registry/RecognizerHub.hpp"

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "DownloadTestSupport.hpp"
#include "FakeModelHost.hpp"
#include "Network/NemotronASRNetwork.hpp"
#include "Network/TinyModel.hpp"

namespace TavikOnDevice {
namespace {

using tavik::testing::FakeModelHost;
using tavik::testing::Fault;
using tavik::testing::HostedFile;
using TavikNemotron::NemotronASRModel;
using TavikNemotron::NemotronASRPrecision;
using TavikNemotron::testing::TemporaryFolder;
using TavikOnDevice::testing::contentOf;
using TavikOnDevice::testing::kSha;
namespace fs = std::filesystem;

struct RecognizerHubFixture : ::testing::Test {
    TemporaryFolder folder{"recognizer-hub"};
    fs::path source = folder.path() / "source";
    fs::path cache = folder.path() / "cache";
    FakeModelHost host;
    RecognizerHub hub{TavikServices::ModelRepository(cache, {}, false),
                      ModelInstallation::Services::standard(*HostingAddress::parse(host.baseURL()))};

    RecognizerHubFixture() {
        fs::create_directories(source);
        TavikNemotron::testing::writeModelFolder(source, TavikNemotron::testing::tinyCheckpoint().stored);
        std::vector<HostedFile> files;
        for (const auto& entry : fs::directory_iterator(source))
            files.push_back({entry.path().filename().string(), contentOf(entry.path()), entry.path().extension() == ".safetensors"});
        host.addRepository("owner/tiny", kSha, files);
        host.addRepository("owner/open", kSha, files);
    }

    // A cached snapshot of "owner/tiny" at "main" with its configuration and no weight file.
    void cacheConfigurationOnly() {
        const fs::path repository = cache / "models--owner--tiny";
        const std::string commit(40, 'c');
        fs::create_directories(repository / "refs");
        fs::create_directories(repository / "snapshots" / commit);
        std::ofstream(repository / "refs" / "main") << commit;
        fs::copy_file(source / "config.json", repository / "snapshots" / commit / "config.json");
    }

    static void expectSameWeights(const NemotronASRModel& loaded, const NemotronASRModel& expected) {
        const auto table = const_cast<NemotronASRModel&>(loaded).network().parameters();
        const auto expectedTable = const_cast<NemotronASRModel&>(expected).network().parameters();
        for (const auto& [name, slot] : table.slots()) EXPECT_TRUE(at::equal(table.stored(name), expectedTable.stored(name))) << name;
    }
};

TEST_F(RecognizerHubFixture, MissingWeightFilesAreFetchedWithTheAccessTokenAndThenServedFromTheCache) {
    cacheConfigurationOnly();
    const auto model = NemotronASRModel::fromPretrained("owner/tiny", hub, NemotronASRPrecision{}, {{"HF_TOKEN", "hf_abc123"}});
    expectSameWeights(*model, *NemotronASRModel::fromDirectory(source));
    const auto requests = host.requests();
    ASSERT_EQ(requests.size(), 4u); // the listing, the configuration and the two weight files
    for (const auto& request : requests) EXPECT_EQ(request.header("authorization"), "Bearer hf_abc123") << request.target;

    // Complete in the cache now: nothing more is asked of the service.
    NemotronASRModel::fromPretrained("owner/tiny", hub, NemotronASRPrecision{}, {{"HF_TOKEN", "hf_abc123"}});
    EXPECT_EQ(host.requests().size(), requests.size());
}

// A weight file or configuration cut short in the cache is fetched again instead of failing every
// load after it.
TEST_F(RecognizerHubFixture, ADamagedCachedFileIsFetchedAgain) {
    for (const std::string file : {"model-00002.safetensors", "config.json"}) {
        SCOPED_TRACE(file);
        const fs::path snapshot = hub.resolve("owner/tiny", "safetensors", std::nullopt);
        const std::size_t fetched = host.requests().size();
        const auto size = fs::file_size(snapshot / file);
        fs::resize_file(snapshot / file, size - 100);

        const auto model = NemotronASRModel::fromPretrained("owner/tiny", hub, NemotronASRPrecision{}, {});
        expectSameWeights(*model, *NemotronASRModel::fromDirectory(source));
        EXPECT_GT(host.requests().size(), fetched);
        EXPECT_EQ(fs::file_size(snapshot / file), size);
    }
}

TEST_F(RecognizerHubFixture, WithoutATokenNoCredentialIsSent) {
    NemotronASRModel::fromPretrained("owner/open", hub, NemotronASRPrecision{}, {{"HF_TOKEN", ""}});
    ASSERT_FALSE(host.requests().empty());
    for (const auto& request : host.requests()) EXPECT_EQ(request.header("authorization"), "") << request.target;
}

TEST_F(RecognizerHubFixture, AFailedFetchEndsWithTheDownloadsErrorAndABadIdBeforeAnyRequest) {
    host.script(std::string(FakeModelHost::kMetadata), {Fault::reply(503)});
    try {
        NemotronASRModel::fromPretrained("owner/tiny", hub, NemotronASRPrecision{}, {});
        ADD_FAILURE() << "loaded without its weights";
    } catch (const ModelTransferError& error) {
        EXPECT_EQ(error.kind(), ModelTransferError::Kind::http);
        EXPECT_EQ(error.status(), 503);
    }
    const std::size_t asked = host.requests().size();
    for (const std::string text : {"owner", "owner/ti ny", "owner/tiny/main", "../tiny"}) {
        try {
            NemotronASRModel::fromPretrained(text, hub, NemotronASRPrecision{}, {});
            ADD_FAILURE() << "\"" << text << "\" loaded";
        } catch (const TavikNemotron::NemotronASRModelError& error) {
            EXPECT_EQ(std::string(error.what()), "Invalid repository ID: " + text);
        }
    }
    EXPECT_EQ(host.requests().size(), asked);
}

} // namespace
} // namespace TavikOnDevice
