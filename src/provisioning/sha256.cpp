/*
 * Wraps a libcrypto digest context that is started on construction, fed in pieces and finished
 * once, with a one-call form for text already in memory.
 */
#include "provisioning/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qvr::ffmpegdl {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // freeing null does nothing.
        EVP_MD_CTX_free(ctx_);
        throw std::runtime_error("SHA-256 digest could not be started");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const unsigned char* p, size_t n) {
    if (EVP_DigestUpdate(ctx_, p, n) != 1) throw std::runtime_error("SHA-256 digest update failed");
}

std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) throw std::runtime_error("SHA-256 digest could not be finished");
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        // The high half comes first, so byte 0x3f becomes "3f".
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 0xF]);
    }
    return out;
}

std::string sha256_hex(const std::string& data) {
    Sha256 s;
    s.update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return s.hex();
}

}  // namespace qvr::ffmpegdl
