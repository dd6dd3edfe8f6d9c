// The language identifier's repository is a setting with no built-in value. These tests run with one
// configured, so that the identifier can be queued and installed like the other catalog models.

#include <cstdlib>

namespace {

const bool configured = [] {
    ::setenv("TAVIK_LID_REPOSITORY", "test-org/ecapa-lid107", 1);
    ::setenv("TAVIK_LID_REVISION", "0123456789abcdef0123456789abcdef01234567", 1);
    return true;
}();

} // namespace
