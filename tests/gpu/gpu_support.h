#pragma once
// Shared helpers of the GPU tests: a processor without default passes for a context, and
// a skip when no display can be had.
#include "gpu/filter_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace qvr::test {

inline bool have_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

#define QVR_REQUIRE_GL()                                                                    \
    do {                                                                                    \
        if (!::qvr::test::have_display())                                                   \
            GTEST_SKIP() << "no X display (run under xvfb-run -a) - OpenGL tests skipped"; \
    } while (0)

// A frame of `w` x `h` with `ch` channels from a pixel function.
template <class F>
FrameBuffer make_frame(int w, int h, int ch, F f) {
    FrameBuffer fb{w, h, ch, std::vector<std::uint8_t>(static_cast<size_t>(w) * h * ch)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto px = f(x, y);
            for (int c = 0; c < ch; ++c) fb.data[(static_cast<size_t>(y) * w + x) * ch + c] = px[c];
        }
    return fb;
}

}  // namespace qvr::test
