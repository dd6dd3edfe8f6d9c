#pragma once

#include <string>
#include <vector>

// `update keygen SECRET_FILE`: makes an Ed25519 key pair, writes the secret key (base64) to a new
// file only its owner may read, and prints the public key for TAVIK_UPDATE_PUBLIC_KEY.
// `update item SECRET_FILE ARCHIVE VERSION URL`: prints the archive's signed feed item.
// Returns the process exit status.
int runUpdateCommand(const std::vector<std::string>& args);
