/*
 * Checks that a repository listing becomes a manifest, and that a manifest which does not fit its
 * catalog entry is refused. The validation test calls validate() directly on a small valid
 * manifest after a slight change, and two more tests cover the hosting address and its setting.
 * The fetch tests use real HTTP: a local server sends scripted JSON, fetchManifest() runs as a
 * task on a serial executor, and the resulting manifest or error text is compared. The hash
 * constants feed both the served bodies and the expected manifests, so both sides change together.
 */
#include "Download/RepositoryManifest.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "Async/Async.hpp"
#include "Download/ModelTransfer.hpp"
#include "DownloadTestSupport.hpp"
#include "Foundation/ServiceError.hpp"
#include "LocalServer.hpp"
#include "Records/Json.hpp"

using namespace TavikOnDevice;
using namespace TavikServices;
using ModelInstallation::File;
using ModelInstallation::Manifest;
using tavik::testing::Exchange;
using TavikOnDevice::testing::kSha;
using tavik::testing::LocalServer;

namespace {

// The two lengths matter, not the digits: validation wants 64 hex digits where a file's last field
// is true and 40 where it is false.
const std::string kSha256 = std::string(64, 'a');
const std::string kBlob = std::string(40, 'b');

// The default revision is a branch name, so it puts no condition on the commit. Passing a 40-digit
// commit instead pins the entry to it.
LocalModel model(std::string revision = "main", std::vector<std::string> required = {"config.json"}) {
    return LocalModel("test-model", "owner/name", std::move(required), std::move(revision));
}

// Holds one file of each kind, and the cases below change them by position: files[0] carries the
// blob id, files[1] the SHA-256. Keep that order, and keep config.json, which the default entry
// requires.
Manifest goodManifest() {
    return {"owner/name", kSha, {{"config.json", 10, kBlob, false}, {"sub/dir/model.safetensors", 20, kSha256, true}}};
}

// Turns validate(), which reports refusal by throwing, into a yes or no. A ModelTransferError of
// another kind still counts as a refusal but also fails the test, and any other exception type
// escapes to the test framework.
bool fitsModel(const Manifest& manifest, const LocalModel& entry) {
    try {
        validate(manifest, entry);
        return true;
    } catch (const ModelTransferError& error) {
        EXPECT_EQ(error, ModelTransferError::metadata());
        return false;
    }
}

} // namespace

TEST(ManifestValidation, RefusesWhatDoesNotFitTheCatalogEntry) {
    struct Case {
        const char* name;
        std::function<void(Manifest&)> change;
        // These defaults let a refusal case give just a name and a change; accepted cases have to
        // spell out the entry and true.
        LocalModel entry = model();
        bool valid = false;
    };
    // Each refusal should have a single cause, so other properties stay valid. The line-end commit
    // is 38 digits plus two characters, still 40 long, so a length check alone would let it
    // through; the non-hex hash is likewise 39 + 1. Cases that replace the file list pass an empty
    // required list, or the missing config.json could explain the refusal. The size limit is
    // tested on both sides: 100'000'000'000 passes, one more fails.
    const Case cases[] = {
        {"as fetched", [](Manifest&) {}, model(), true},
        {"upper-case digits", [](Manifest& m) { m.sha = "ABCDEF" + kSha.substr(6); m.files[0].hash = std::string(40, 'B'); }, model(), true},
        {"pinned revision equal to the commit", [](Manifest&) {}, model(kSha), true},
        {"pinned revision that differs", [](Manifest&) {}, model(std::string(40, 'c'))},
        {"other repository", [](Manifest& m) { m.repository = "owner/other"; }},
        {"short commit", [](Manifest& m) { m.sha.pop_back(); }},
        {"commit with a line end", [](Manifest& m) { m.sha = kSha.substr(0, 38) + "\r\n"; }},
        {"no files", [](Manifest& m) { m.files.clear(); }, model("main", {})},
        {"too many files", [](Manifest& m) {
             m.files.clear();
             // The paths are all different and the entries well formed, so 4097 files can only be
             // refused for their number.
             for (int i = 0; i < 4097; ++i) m.files.push_back({"f" + std::to_string(i) + ".json", 1, kBlob, false});
         }, model("main", {})},
        {"repeated path", [](Manifest& m) { m.files[1].path = "config.json"; }},
        {"required file missing", [](Manifest&) {}, model("main", {"tokenizer.py"})},
        {"leading slash", [](Manifest& m) { m.files[1].path = "/model.safetensors"; }},
        {"backslash", [](Manifest& m) { m.files[1].path = "sub\\model.safetensors"; }},
        {"empty piece", [](Manifest& m) { m.files[1].path = "sub//model.safetensors"; }},
        {"dot piece", [](Manifest& m) { m.files[1].path = "sub/./model.safetensors"; }},
        {"dot-dot piece", [](Manifest& m) { m.files[1].path = "../model.safetensors"; }},
        {"trailing slash", [](Manifest& m) { m.files[1].path = "sub/"; }},
        {"size 0", [](Manifest& m) { m.files[0].size = 0; }},
        {"size above 100 GB", [](Manifest& m) { m.files[0].size = 100'000'000'001; }},
        {"largest size", [](Manifest& m) { m.files[0].size = 100'000'000'000; }, model(), true},
        {"SHA-256 length for a blob id", [](Manifest& m) { m.files[0].hash = kSha256; }},
        {"blob length for a SHA-256", [](Manifest& m) { m.files[1].hash = kBlob; }},
        {"non-hex hash", [](Manifest& m) { m.files[0].hash = std::string(39, 'b') + "g"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because the change edits it in place.
        Manifest manifest = goodManifest();
        c.change(manifest);
        EXPECT_EQ(fitsModel(manifest, c.entry), c.valid);
    }
}

TEST(HostingAddress, NeedsHttpsExceptOnLoopback) {
    // The parsed text ends in a slash even when the input has none, so API paths can be appended
    // directly.
    EXPECT_EQ(HostingAddress::parse("https://models.example")->text(), "https://models.example/");
    EXPECT_EQ(HostingAddress::parse("http://127.0.0.1:8080/mirror/")->text(), "http://127.0.0.1:8080/mirror/");
    EXPECT_TRUE(HostingAddress::parse("http://localhost/"));
    // In order: plain http to a host that is not loopback, another scheme on loopback, no scheme,
    // nothing at all, and an address with a query.
    for (const char* bad : {"http://models.example/", "ftp://127.0.0.1/", "models.example", "", "https://x/?q=1"})
        EXPECT_FALSE(HostingAddress::parse(bad)) << bad;
}

TEST(HostingAddress, ComesFromTheSettingsWithAnHttpsDefault) {
    tavik::platform::MemorySettingsStore settings;
    EXPECT_EQ(HostingAddress::fromSettings(settings).text(), kDefaultHostingAddress);
    settings.set(kHostingAddressKey, "http://127.0.0.1:9/mirror");
    EXPECT_EQ(HostingAddress::fromSettings(settings).text(), "http://127.0.0.1:9/mirror/");
    // A stored address that breaks the rule throws; it does not quietly fall back to the default.
    settings.set(kHostingAddressKey, "http://models.example/");
    try {
        HostingAddress::fromSettings(settings);
        ADD_FAILURE() << "plain http to another host was accepted";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.code(), "model_hosting_address");
    }
}

namespace {

// A hosting service that answers every metadata request with one scripted reply.
struct FakeHost {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The handler reads status, body and headers at each request, so a test can change them
    // between two fetches. The server is declared after these fields and so is destroyed before
    // them.
    LocalServer server{[this](Exchange& exchange) { exchange.respond(status, body, headers); }};
    std::unique_ptr<HTTPTransport> transport = makeMetadataTransport();

    Manifest fetch(LocalModel entry = model()) {
        HostingAddress base = *HostingAddress::parse(server.url("/"));
        // The entry and the address are copied into the task, while the transport is reached by
        // reference. Waiting in get() before returning keeps that reference valid.
        auto task = spawn(SerialExecutor::make(), [&, entry, base]() { return fetchManifest(entry, base, *transport); });
        return task.get();
    }
    // The text form of the ModelTransferError the fetch throws.
    std::string failure(LocalModel entry = model()) {
        // Only ModelTransferError becomes text. A JsonError or ServiceError passes through, so
        // tests for those call fetch() or get() themselves.
        try {
            fetch(std::move(entry));
        } catch (const ModelTransferError& error) {
            return error.what();
        }
        return "no ModelTransferError";
    }
};

// The extra fields must start with their own comma, as they are pasted straight after the path.
std::string sibling(const std::string& path, const std::string& extra) {
    return R"({"rfilename":")" + path + "\"" + extra + "}";
}

std::string info(std::vector<std::string> siblings, const std::string& sha = kSha) {
    std::string list;
    for (const auto& s : siblings) list += (list.empty() ? "" : ",") + s;
    return R"({"id":"owner/name","sha":")" + sha + R"(","siblings":[)" + list + "]}";
}

const std::string kBlobFields = R"(,"size":10,"blobId":")" + kBlob + "\"";
// The outer size and blob id differ from the values inside lfs (99 against 20, 40 digits against
// 64), so the expected manifest reveals which pair was used.
const std::string kLfsFields = R"(,"size":99,"blobId":")" + kBlob + R"(","lfs":{"sha256":")" + kSha256 + R"(","size":20,"pointerSize":134})";

} // namespace

TEST(FetchManifest, KeepsTheModelsFilesInListingOrderWithLargeFileDataFirst) {
    FakeHost host;
    // Three entries are expected to vanish: README.md, CONFIG.JSON, whose extension differs from a
    // kept one only in case, and pytorch_model.bin. The other five keep their listing order.
    host.body = info({sibling("README.md", kBlobFields), sibling("config.json", kBlobFields),
                      sibling("CONFIG.JSON", kBlobFields), sibling("sub/dir/model.safetensors", kLfsFields),
                      sibling("pytorch_model.bin", kLfsFields), sibling("tokenizer.model", kBlobFields),
                      sibling("chat_template.jinja", kBlobFields), sibling("notes.txt", kBlobFields)});
    Manifest manifest = host.fetch();
    EXPECT_EQ(manifest, (Manifest{"owner/name", kSha,
                                  {{"config.json", 10, kBlob, false},
                                   {"sub/dir/model.safetensors", 20, kSha256, true},
                                   {"tokenizer.model", 10, kBlob, false},
                                   {"chat_template.jinja", 10, kBlob, false},
                                   {"notes.txt", 10, kBlob, false}}}));
    auto requests = host.server.requests();
    // An assertion, since the next lines index the list. A single request must supply the whole
    // manifest, and it carries no authorization value.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/models/owner/name/revision/main?blobs=true");
    EXPECT_EQ(requests[0].header("authorization"), "");
}

TEST(FetchManifest, MetadataFaultsAndHttpFailures) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string failure;
    };
    // With status 200 the fault lies in the record, and the text is plain "metadata". Any other
    // status here is reported as http with its number and the Retry-After seconds, or nil without
    // that header; a 302 is reported the same way.
    const Case cases[] = {
        {"only files of other kinds", 200,
         info({sibling("README.md", kBlobFields), sibling(".gitattributes", kBlobFields), sibling("model.bin", kLfsFields)}),
         {}, "metadata"},
        {"kept file without blob id", 200, info({sibling("config.json", R"(,"size":10)")}), {}, "metadata"},
        {"kept file without size", 200, info({sibling("config.json", R"(,"blobId":")" + kBlob + "\"")}), {}, "metadata"},
        {"path escaping the folder", 200, info({sibling("../config.json", kBlobFields)}), {}, "metadata"},
        {"short commit", 200, info({sibling("config.json", kBlobFields)}, "abc"), {}, "metadata"},
        {"busy with a hint", 503, "", {{"Retry-After", "120"}}, "http(503, Optional(120.0))"},
        {"not found", 404, "", {}, "http(404, nil)"},
        {"redirect is not followed", 302, "", {{"Location", "/elsewhere"}}, "http(302, nil)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        host.status = c.status;
        host.body = c.body;
        host.headers = c.headers;
        EXPECT_EQ(host.failure(), c.failure);
    }
}

TEST(FetchManifest, APinnedRevisionRefusesAnotherCommit) {
    FakeHost host;
    host.body = info({sibling("config.json", kBlobFields)});
    // The server still answers with kSha, so the pinned commit and the reported one disagree. The
    // next line pins kSha itself and succeeds.
    EXPECT_EQ(host.failure(model(std::string(40, 'c'))), "metadata");
    EXPECT_EQ(host.fetch(model(kSha)).sha, kSha);
    EXPECT_EQ(host.server.requests().back().target, "/api/models/owner/name/revision/" + kSha + "?blobs=true");
}

TEST(FetchManifest, ABodyThatIsNotTheRepositoryRecordThrowsTheJsonError) {
    // These bodies fail while being read, before any manifest can be checked. Compare a size that
    // is absent, which gives "metadata" above, with the size "ten" here, which gives a JsonError.
    for (std::string body : {std::string("not json"), std::string(R"({"sha":")" + kSha + "\"}"),
                             info({R"({"size":10})"}), info({sibling("config.json", R"(,"size":"ten","blobId":")" + kBlob + "\"")})}) {
        SCOPED_TRACE(body);
        FakeHost host;
        host.body = body;
        EXPECT_THROW(host.fetch(), JsonError);
    }
}

TEST(FetchManifest, TheBodyLimitIsEightMebibytes) {
    FakeHost host;
    std::string record = info({sibling("config.json", kBlobFields)});
    // Trailing spaces are legal after a JSON value, so padding brings the body to exactly the
    // limit without changing its meaning. One more space then crosses it.
    host.body = record + std::string(static_cast<std::size_t>(kLargestMetadataBytes) - record.size(), ' ');
    EXPECT_EQ(host.fetch().files.size(), 1u);
    host.body += ' ';
    EXPECT_EQ(host.failure(), "metadata");
}

TEST(FetchManifest, TransportFailuresPassThroughUnchanged) {
    auto transport = makeMetadataTransport();
    std::uint16_t port;
    {
        // The server exists just long enough to be given a port. Once the block ends nothing
        // should listen there, so connecting fails.
        LocalServer closed([](Exchange&) {});
        port = closed.port();
    }
    HostingAddress base = *HostingAddress::parse("http://127.0.0.1:" + std::to_string(port) + "/");
    // Everything is captured by reference, so get() has to finish before the transport and the
    // address go out of scope.
    auto task = spawn(SerialExecutor::make(), [&]() { return fetchManifest(model(), base, *transport); });
    try {
        task.get();
        ADD_FAILURE() << "fetched from a closed port";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.code(), "http_connection");
    }
}
