#include "UpdateCommand.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "updates/UpdateFeed.hpp"

namespace {

std::string base64(const unsigned char* data, std::size_t size) {
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
}

int fail(const std::string& message) {
    std::cerr << "tavik-desktop-tool update: " << message << "\n";
    return 1;
}

int keygen(const std::string& path) {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(publicKey, secretKey);
    const std::string line = base64(secretKey, sizeof secretKey) + "\n";
    sodium_memzero(secretKey, sizeof secretKey);
    // Never over an existing key, and readable by its owner only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot create " + path + " (it must not exist yet)");
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (::close(fd) != 0 || !written) return fail("cannot write " + path);
    std::cout << base64(publicKey, sizeof publicKey) << "\n";
    return 0;
}

int item(const std::string& secretPath, const std::string& archivePath, const std::string& versionText,
         const std::string& url) {
    std::ifstream secretFile(secretPath);
    std::string secretText;
    std::getline(secretFile, secretText);
    auto secret = TavikDesktop::decodeExactBase64(secretText, crypto_sign_SECRETKEYBYTES);
    if (!secret) return fail(secretPath + " holds no secret key");
    auto version = TavikDesktop::UpdateVersion::parse(versionText);
    if (!version) return fail("not a version: " + versionText);
    if (!TavikDesktop::isSecureUpdateURL(url)) return fail("not an https address with a host: " + url);
    std::ifstream archiveFile(archivePath, std::ios::binary);
    if (!archiveFile) return fail("cannot read " + archivePath);
    std::ostringstream archive;
    archive << archiveFile.rdbuf();
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> key;
    std::copy(secret->begin(), secret->end(), key.begin());
    sodium_memzero(secret->data(), secret->size());
    const auto signedItem = TavikDesktop::signedUpdateItem(*version, url, archive.str(), key);
    sodium_memzero(key.data(), key.size());
    std::cout << TavikDesktop::encodeUpdateItem(signedItem) << "\n";
    return 0;
}

} // namespace

int runUpdateCommand(const std::vector<std::string>& args) {
    if (sodium_init() < 0) return fail("libsodium cannot start");
    if (args.size() == 3 && args[1] == "keygen") return keygen(args[2]);
    if (args.size() == 6 && args[1] == "item") return item(args[2], args[3], args[4], args[5]);
    std::cerr << "usage: tavik-desktop-tool update keygen SECRET_FILE\n"
                 "       tavik-desktop-tool update item SECRET_FILE ARCHIVE VERSION URL\n";
    return 2;
}
