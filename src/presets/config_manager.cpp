/*
 * Loads the model presets and fits their codecs to the installed FFmpeg build. A load resolves and
 * reads the file under size and type limits, parses it, rebuilds the name list and the record
 * table, and then runs the codec check over that table, which may rewrite a codec or throw. The
 * success flag is set only after the check, so a failed load leaves it false even if the table is
 * already filled. Errors are sorted at the end of the load into a few public exception types. The
 * output size is checked separately, by a static method that needs no loaded configuration.
 */
#include "presets/config_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <future>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <system_error>
#include <type_traits>

#include "platform/bounded_json.h"
#include "platform/host.h"
#include "platform/pyformat.h"
#include "platform/utils.h"
#include "provisioning/mode_detect.h"
#include "toolchain/ffmpeg_utils.h"

namespace fs = std::filesystem;

namespace qvr {

using json = nlohmann::ordered_json;

namespace {

// The presets file was not found (turned into ConfigNotFoundError at the load's edge).
struct PresetsFileMissing {};

// A codec that neither FFmpeg mode provides; leaves the codec check unchanged.
class CodecUnavailableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The "video" names of whatever record the encoder listing returns.
template <class R>
std::vector<std::string> video_names(const R& r) {
    // Chosen at compile time: a struct with a video member is copied directly, while a JSON-like
    // record is read by key with its non-text entries dropped.
    if constexpr (requires { r.video; }) {
        return std::vector<std::string>(r.video.begin(), r.video.end());
    } else if constexpr (requires { r.value("video", json::array()); }) {
        std::vector<std::string> out;
        const auto v = r.value("video", json::array());
        for (const auto& e : v)
            if (e.is_string()) out.push_back(e.template get<std::string>());
        return out;
    } else {
        // The condition depends on R, so it fails only when this branch is really instantiated,
        // that is, for a record type that fits neither form above.
        static_assert(sizeof(R) == 0, "unknown encoder listing record");
    }
}

std::vector<std::string> real_video_encoders() {
    return video_names(qvr::ffmpegUtils::list_available_encoders());
}

// The answer of a detection; one whose listing could not be run is that error (the
// listing's own cause), never a mode "None" that would read as a build without the codec.
std::optional<FFmpegMode> mode_of(const ffmpegdl::ModeDetection& d) {
    if (!d.known())
        throw ffmpegUtils::EncoderListingError(d.listing_failure.empty() ? d.failure : d.listing_failure);
    return d.mode;
}

std::optional<FFmpegMode> real_mode() { return mode_of(qvr::ffmpegdl::detect_current_mode(std::cout)); }

std::string os_error_text(int err, const std::string& path) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + pyformat::quote(path);
}

// The JSON reader's own description without its "[json.exception...]" prefix.
std::string parse_error_text(const json::parse_error& e) {
    std::string s = e.what();
    if (!s.empty() && s[0] == '[') {
        const auto close = s.find("] ");
        if (close != std::string::npos) s = s.substr(close + 2);
    }
    return s;
}

std::string require_text(const json& v, const char* what) {
    if (!v.is_string())
        throw std::runtime_error(std::string(what) + " must be a text, not " + pyformat::type_name(v));
    return v.get<std::string>();
}

// The names come out sorted, because the set is ordered; an empty set gives "[]".
std::string encoder_list_text(const std::set<std::string>& names) {
    std::string out = "[";
    bool first = true;
    for (const auto& n : names) {
        if (!first) out += ", ";
        first = false;
        out += pyformat::quote(n);
    }
    return out + "]";
}

}  // namespace

// These rows have the same shape as the entries of "sizes_options", so the load runs them through
// the same loop.
json ConfigManager::default_sizes() {
    json rows = json::array();
    auto row = [&](const char* name, const char* color, const char* orientation) {
        json r = json::object();
        r["name"] = name;
        r["color"] = color;
        r["orientation"] = orientation;
        rows.push_back(r);
    };
    row("None", "", "");
    row("10inch", "red", "portrait");
    row("16inch", "blue", "landscape");
    row("27inch", "green", "portrait");
    row("85inch", "purple", "landscape");
    return rows;
}

ConfigManager::ConfigManager(std::string config_file_name, EncoderLister list_encoders, ModeDetector detect)
    : config_file_name(std::move(config_file_name)),
      _default_sizes(default_sizes()),
      list_video_encoders(list_encoders ? std::move(list_encoders) : EncoderLister(real_video_encoders)),
      detect_mode(detect ? detect : ModeDetector(real_mode)) {
    // The early, concurrent detection is only for the real detector; a detector passed in is
    // called after the listing. This test is also why detect is copied above and not moved: a
    // moved-from function could look empty here.
    if (!detect)
        detect_mode_to = [](std::ostream& out) { return qvr::ffmpegdl::detect_current_mode(out); };
}

void ConfigManager::load_configuration() {
    // Cleared first, so that whichever way this load fails, the flag does not keep the success of
    // an earlier one.
    config_loaded_successfully = false;
    try {
        const std::string relative = (fs::path("config") / config_file_name).string();
        config_full_path = utils::get_resource_path(relative);
        if (!config_full_path) throw PresetsFileMissing{};

        std::string text;
        {
            // A relative result (a development run started by a bare name) is taken
            // from the host's working directory.
            std::string path = *config_full_path;
            if (fs::path(path).is_relative()) path = (fs::path(host().current_dir()) / path).string();
            std::error_code ec;
            // Opening a directory read-only would succeed, so it is caught here to give the usual
            // "is a directory" error. If the query itself fails, the result is false and the open
            // below reports the cause.
            if (fs::is_directory(path, ec)) throw std::runtime_error(os_error_text(EISDIR, path));
            // Opened without waiting (a FIFO would block), then refused unless it is a
            // regular file of a sane size: /dev/zero would be read until memory runs out.
            const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                // Saved at once, since building the message could change errno.
                const int err = errno;
                // The path was resolved a moment ago, so the file may have vanished since. That
                // counts as not found, while a refusal such as EACCES becomes a general load
                // error.
                if (err == ENOENT) throw PresetsFileMissing{};
                throw std::runtime_error(os_error_text(err, path));
            }
            // Closes the descriptor on each way out of this block, including the throws below.
            struct Closer {
                int fd;
                ~Closer() { ::close(fd); }
            } closer{fd};
            struct stat st {};
            // Asks about the open descriptor and not the path, so the file checked is the one that
            // gets read even if the path is replaced meanwhile.
            if (::fstat(fd, &st) != 0) throw std::runtime_error(os_error_text(errno, path));
            if (!S_ISREG(st.st_mode))
                throw std::runtime_error("the presets file " + path + " is not a regular file");
            // A file of exactly 16 MiB (16777216 bytes) is still accepted; one byte more is
            // refused.
            if (st.st_size > kMaxPresetsFileBytes)
                throw std::runtime_error("the presets file " + path + " is larger than " +
                                         std::to_string(kMaxPresetsFileBytes / (1024 * 1024)) + " MiB");
            // Read to the end, never more than the cap (a file that grows meanwhile).
            char buf[65536];
            for (;;) {
                const ssize_t r = ::read(fd, buf, sizeof buf);
                // A read interrupted by a signal has delivered nothing and is simply repeated.
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) throw std::runtime_error(os_error_text(errno, path));
                if (r == 0) break;
                text.append(buf, static_cast<std::size_t>(r));
                if (static_cast<long long>(text.size()) > kMaxPresetsFileBytes)
                    throw std::runtime_error("the presets file " + path + " is larger than " +
                                             std::to_string(kMaxPresetsFileBytes / (1024 * 1024)) + " MiB");
            }
        }

        // Stands outside the inner try, so an exception thrown here ends as ConfigLoadError, not
        // ConfigDecodeError.
        pyformat::require_utf8(text);
        json data;
        try {
            data = boundedJson::parse(text);
        } catch (const json::parse_error& e) {
            // The reader counts bytes from 1 and the exception carries an offset from 0, so byte 5
            // becomes 4. A count of 0 stays 0, because the unsigned subtraction would wrap.
            const std::size_t pos = e.byte > 0 ? e.byte - 1 : 0;
            throw ConfigDecodeError("Error decoding JSON from '" + config_file_name + "': " + parse_error_text(e),
                                    text, pos);
        }
        if (!data.is_object())
            throw std::runtime_error("the presets file holds a " + pyformat::type_name(data) + ", not a JSON object");

        // Only a missing key takes the built-in value. A key present with null is kept and fails
        // its type check: at once for the sizes, at the first named entry that uses it for the
        // others.
        const json sizes = data.contains("sizes_options") ? data["sizes_options"] : _default_sizes;
        const json assets_path = data.contains("assets_path") ? data["assets_path"] : json(_default_assets_path);
        const json prefix =
            data.contains("image_filename_prefix") ? data["image_filename_prefix"] : json(_default_image_prefix);

        // The old list and table are dropped only now, so a load that fails while reading or
        // parsing leaves the previous ones in place.
        sizes_for_dropdown = std::vector<std::string>();
        all_size_data = json::object();

        if (!sizes.is_array())
            throw std::runtime_error("sizes_options must be a list of preset entries, not " + pyformat::type_name(sizes));
        for (const json& entry : sizes) {
            if (!entry.is_object())
                throw std::runtime_error("a preset entry must be a JSON object, not " + pyformat::type_name(entry));
            const json name_v = entry.contains("name") ? entry["name"] : json(nullptr);
            const json image_v = entry.contains("image") ? entry["image"] : json(nullptr);
            // An entry without a usable name is skipped without an error, though an entry that is
            // no object fails the whole load.
            if (!pyformat::truthy(name_v)) continue;
            const std::string name = pyformat::str(name_v);
            sizes_for_dropdown.push_back(name);

            std::string image_rel;
            if (name == "None") {
                // Appending an empty component adds a trailing separator: "assets" gives
                // "assets/". The "None" entry thus points at the folder, not at a picture.
                image_rel = (fs::path(require_text(assets_path, "assets_path")) / "").string();
            } else {
                // With assets path "assets", prefix "p_" and image "a" the picture is looked up as
                // "assets/p_a.png".
                const std::string file = require_text(prefix, "image_filename_prefix") + pyformat::str(image_v) + ".png";
                image_rel = (fs::path(require_text(assets_path, "assets_path")) / file).string();
            }
            json record = entry;
            const auto found = utils::get_resource_path(image_rel);
            // A picture that cannot be found is recorded as null and does not fail the load.
            record["image_path"] = found ? json(*found) : json(nullptr);
            // For a repeated name the last record wins but keeps the place of the first, while the
            // dropdown list holds the name each time.
            all_size_data[name] = std::move(record);
        }

        // Must follow the loop, because the check walks the finished table and changes its
        // records.
        _apply_dynamic_codec_selection();
        config_loaded_successfully = true;
        std::cout << "ConfigManager: Configuration loaded successfully from " << config_file_name << "\n";
    } catch (const CodecMismatchError&) {
        // The specific types are caught before std::exception, which is their base and would
        // otherwise wrap them as ConfigLoadError. PresetsFileMissing has no such base and needs
        // its own handler.
        throw;
    } catch (const ConfigDecodeError&) {
        throw;
    } catch (const PresetsFileMissing&) {
        throw ConfigNotFoundError("Configuration file '" + config_file_name + "' not found.");
    } catch (const std::exception& e) {
        throw ConfigLoadError(std::string("An unexpected error occurred while loading config: ") + e.what());
    }
}

// Reads the table as the check left it, so a model switched in GPL mode reports "libx265" and not
// the codec from the file.
std::optional<std::string> ConfigManager::get_recommended_codec(const std::string& model_name) const {
    auto it = all_size_data.find(model_name);
    if (it == all_size_data.end() || !it->is_object()) return std::nullopt;
    auto c = it->find("video_codec");
    if (c == it->end() || c->is_null()) return std::nullopt;
    return pyformat::str(*c);
}

void ConfigManager::_apply_dynamic_codec_selection() {
    try {
        // The mode detection runs its own listing: it starts together with the encoder
        // listing, its lines kept back until they are due (after the listing's, and
        // only when the listing found encoders).
        std::future<std::pair<ffmpegdl::ModeDetection, std::string>> early;
        // The future comes from std::async, so its destructor waits for the task. An early return
        // below therefore still lasts until the detection has finished, and its lines are then
        // dropped.
        if (detect_mode_to) {
            try {
                // The task works on its own copy of the function and its own stream, so it shares
                // no member with the listing running beside it.
                early = std::async(std::launch::async, [detect = detect_mode_to] {
                    std::ostringstream lines;
                    ffmpegdl::ModeDetection d = detect(lines);
                    return std::make_pair(std::move(d), lines.str());
                });
            } catch (const std::system_error&) {
                // No thread to be had now: the detection runs after the listing instead.
            }
        }
        // A listing that cannot be run (by either query) tests no model, as an empty one
        // does, but says why: the build is there and could not be asked.
        std::vector<std::string> listed;
        std::optional<FFmpegMode> mode;
        try {
            listed = list_video_encoders();
            if (!listed.empty()) {
                if (early.valid()) {
                    // get() rethrows whatever the detection threw. The lines are printed before
                    // mode_of, which may throw, so they appear even when no mode could be
                    // determined.
                    auto [detected, lines] = early.get();
                    std::cout << lines << std::flush;
                    mode = mode_of(detected);
                } else {
                    mode = detect_mode();
                }
            }
        } catch (const ffmpegUtils::EncoderListingError& e) {
            // Covers a failed listing and a detection without an answer. Returning here leaves
            // each record's codec as the file gave it, and the load still succeeds.
            std::cout << "[ConfigManager] Codecs not checked, using config defaults: " << e.what() << "\n";
            return;
        }
        const std::set<std::string> available(listed.begin(), listed.end());
        if (available.empty()) {
            std::cout << "[ConfigManager] FFmpeg not yet installed, using config defaults\n";
            return;
        }

        for (auto it = all_size_data.begin(); it != all_size_data.end(); ++it) {
            const std::string name = it.key();
            if (name == "None") continue;
            json& record = it.value();
            if (!record.is_object())
                throw std::runtime_error("'" + pyformat::type_name(record) + "' object has no attribute 'get'");
            const json codec_v = record.contains("video_codec") ? record["video_codec"] : json("");
            // A record without a codec asks for nothing and is passed over.
            if (!pyformat::truthy(codec_v)) continue;
            // The codec is also turned into text for messages, so a non-text value could look like
            // an encoder name. Requiring real text keeps it from matching; it ends in the error at
            // the bottom of the loop.
            const bool is_text = codec_v.is_string();
            const std::string codec = pyformat::str(codec_v);
            const bool listed_codec = is_text && available.count(codec) > 0;

            // Comes before the test for a listed codec, so in GPL mode "libkvazaar" is replaced
            // even when the build offers it.
            if (mode == FFmpegMode::GPL && is_text && codec == "libkvazaar") {
                if (available.count("libx265")) {
                    std::cout << "[ConfigManager] Model '" << name
                              << "': Auto-switching from 'libkvazaar' (LGPL) to 'libx265' (GPL mode)\n";
                    // Changes the record in memory only; the presets file is not written.
                    record["video_codec"] = "libx265";
                    continue;
                }
                throw CodecMismatchError(
                    "GPL mode detected but libx265 encoder is missing.\n\n"
                    "Your configuration requires LGPL mode with libkvazaar encoder.",
                    FFmpegMode::LGPL, mode);
            }
            if (listed_codec) {
                std::cout << "[ConfigManager] Model '" << name << "': Codec '" << codec << "' is available [OK]\n";
                continue;
            }
            // Reached only when the codec is not listed, so an LGPL build that does list libx265
            // has already been accepted above.
            if (mode == FFmpegMode::LGPL && is_text && codec == "libx265")
                throw CodecMismatchError(
                    "Your configuration requires libx265 encoder (GPL mode).\n\n"
                    "Currently in LGPL mode which doesn't include libx265.",
                    FFmpegMode::GPL, mode);
            if (mode == FFmpegMode::LGPL && is_text && codec == "libkvazaar")
                throw CodecMismatchError(
                    "LGPL mode detected but libkvazaar encoder is missing.\n\n"
                    "Your LGPL FFmpeg installation may be broken.",
                    FFmpegMode::LGPL, mode);
            // The remaining cases: a codec neither mode-specific test names, or no detected mode.
            // No needed mode can be given here, so this is not a CodecMismatchError, and the load
            // reports it as ConfigLoadError.
            throw CodecUnavailableError("CRITICAL ERROR: Model '" + name + "' requires codec '" + codec +
                                        "' but it is NOT available.\n"
                                        "Available encoders: " + encoder_list_text(available) + "\n"
                                        "Current FFmpeg mode: " + mode_text(mode) + "\n\n"
                                        "SOLUTION: Reinstall FFmpeg with required codec support.");
        }
    } catch (const CodecMismatchError&) {
        throw;
    } catch (const CodecUnavailableError&) {
        throw;
    } catch (const std::exception& e) {
        // In a load this text gets a second prefix: "An unexpected error occurred while loading
        // config: Configuration validation failed: ..."
        std::cout << "[ConfigManager] Error during codec validation: " << e.what() << "\n";
        throw std::runtime_error(std::string("Configuration validation failed: ") + e.what());
    }
}

std::pair<long long, long long> ConfigManager::output_size(const std::string& model_name,
                                                           const nlohmann::ordered_json& preset) {
    // Reads one side of the picture; the three accepted forms all end in v, and whole stays false
    // for anything else, including a missing key.
    auto side = [&](const char* key) -> long long {
        const auto it = preset.is_object() ? preset.find(key) : preset.end();
        const bool present = preset.is_object() && it != preset.end();
        long long v = 0;
        bool whole = false;
        if (present) {
            if (it->is_number_integer()) {
                // An unsigned value too large for long long turns negative here and is refused by
                // the range test below.
                v = it->get<long long>();
                whole = true;
            } else if (it->is_number_float()) {
                const double d = it->get<double>();
                // 1920.0 passes and 1920.5 does not. The limit of 1e15 keeps the cast in range,
                // and larger values would be refused anyway.
                whole = std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15;
                if (whole) v = static_cast<long long>(d);
            } else if (it->is_string()) {
                whole = pyformat::parse_int_text(it->get<std::string>(), v);
            }
        }
        // The encoders take no larger picture.
        if (!whole || v <= 0 || v > kMaxOutputSide) {
            // 16384 is accepted and 16385 is not. The value is shown in its JSON form, so a text
            // keeps its quotes and can be told from a number.
            throw InvalidPresetError("Model '" + model_name + "' has an invalid " + key + ": " +
                                     (present ? it->dump() : std::string("missing")) +
                                     " (the output size must be a positive whole number, at most " +
                                     std::to_string(kMaxOutputSide) + ")");
        }
        return v;
    };
    // The width is checked first, so when both sides are wrong the message names
    // video_resolution_x.
    const long long w = side("video_resolution_x");
    const long long h = side("video_resolution_y");
    return {w, h};
}

}  // namespace qvr
