#include "support/hdr_clips.h"

#include "support/clips.h"
#include "support/ffmpeg_fixture.h"

namespace qvr::test {

const HdrKind kHlg{"hlg", "arib-std-b67", 721, {237, 418, 848}};
const HdrKind kPq{"pq", "smpte2084", 573, {198, 439, 772}};

void make_hdr_clip(const HdrKind& k, const std::filesystem::path& file) {
    const std::string w = std::to_string(k.white), ry = std::to_string(k.red[0]), rb = std::to_string(k.red[1]),
                      rr = std::to_string(k.red[2]);
    const std::string in_red = "lt(Y,180)*gte(X,384)*lt(X,512)";
    const std::string graph = "nullsrc=s=640x360:r=25,format=yuv444p10le,geq=lum='if(lt(Y,180),if(lt(X,128),64,"
                              "if(lt(X,256),152,if(lt(X,384)," + w + ",if(lt(X,512)," + ry +
                              ",940)))),64+X*876/639)':cb='if(" + in_red + "," + rb + ",512)':cr='if(" + in_red +
                              "," + rr + ",512)'";
    run_tool({kSystemFfmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", graph, "-frames:v", "3",
              "-c:v", "libx265", "-x265-params", "log-level=error:lossless=1", "-pix_fmt", "yuv420p10le",
              "-color_primaries", "bt2020", "-color_trc", k.transfer, "-colorspace", "bt2020nc", "-color_range", "tv",
              file.string()});
}

PixelBox hdr_patch(int i) { return {128.0 * i + 34, 60, 60, 60}; }

}  // namespace qvr::test
