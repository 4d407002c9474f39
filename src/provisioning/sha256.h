#pragma once
// Incremental SHA-256 through libcrypto's EVP interface, for checking downloaded
// archives against the digests their providers publish.

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace qvr::ffmpegdl {

class Sha256 {
public:
    // Throws std::runtime_error when libcrypto cannot start a digest.
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Adds n bytes; throws std::runtime_error when libcrypto fails.
    void update(const unsigned char* p, size_t n);
    // Lower-case hex digest of everything added; the digest is finished after it.
    std::string hex();

private:
    evp_md_ctx_st* ctx_ = nullptr;
};

// Lower-case hex digest of a whole byte string.
std::string sha256_hex(const std::string& data);

}  // namespace qvr::ffmpegdl
