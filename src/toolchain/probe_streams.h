#pragma once
// Reading the streams of an ffprobe document the way a player sees them: which video
// stream is the picture (a cover picture attached to a music file is not), how long the
// picture lasts, and whether its pixels are square.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

namespace qvr::ffmpegUtils {

// Whether a stream record is a picture attached to the file (cover art): its
// disposition's "attached_pic" is set.
bool _is_attached_picture(const nlohmann::ordered_json& stream);

// The first stream of `streams` whose codec_type is "video" and that is not an attached
// picture; nullptr when there is none (or `streams` is not a list). Stream records that
// are not records, or lack codec_type, are passed over.
const nlohmann::ordered_json* _first_picture_stream(const nlohmann::ordered_json& streams);

// Whether an attached picture comes before `stream` among `streams`, so that ffmpeg's
// plain "v" selector would take the picture rather than the stream ("V" takes the first
// video stream that is not one).
bool _attached_picture_before(const nlohmann::ordered_json& streams, const nlohmann::ordered_json* stream);

// How long the picture lasts, in seconds: the stream's own "duration" when it is a
// number; else the container's "duration" less its "start_time" (a clip cut from a
// longer recording starts late, and the container counts that offset); nullopt when
// neither is known.
std::optional<double> _picture_duration(const nlohmann::ordered_json& probe, const nlohmann::ordered_json& stream);

// The stream's sample aspect ratio ("64:45" gives {64, 45}) when it is known and not
// 1:1; nullopt for square pixels, "0:1", a missing or unreadable value.
std::optional<std::pair<long long, long long>> _non_square_sample_aspect(const nlohmann::ordered_json& stream);

// The last line of an ffprobe error output that holds anything but blanks, without its
// line break and trailing blanks (invalid UTF-8 replaced); "" when there is none.
std::string _last_error_line(const std::string& stderr_bytes);

}  // namespace qvr::ffmpegUtils
