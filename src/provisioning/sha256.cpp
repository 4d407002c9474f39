#include "provisioning/sha256.h"

namespace qvr::ffmpegdl {

std::string sha256_hex(const std::string& data) {
    Sha256 s;
    s.update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return s.hex();
}

}  // namespace qvr::ffmpegdl
