#pragma once
// The model presets: ConfigManager reads the presets file (config.json), keeps the
// model names in file order and one ModelPreset record per name, resolves each
// model's preview image, and checks every model's codec against the installed FFmpeg
// build (switching "libkvazaar" to "libx265" in GPL mode).

#include <cstddef>
#include <functional>
#include <ostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "provisioning/mode_detect.h"
#include "toolchain/ffmpeg_mode.h"

namespace qvr {

// A model's codec needs the other FFmpeg mode (or the installed build lacks its own
// HEVC encoder). what() is the message.
class CodecMismatchError : public std::runtime_error {
public:
    CodecMismatchError(const std::string& message, FFmpegMode mode_needed, std::optional<FFmpegMode> current_mode)
        : std::runtime_error(message), mode_needed(mode_needed), current_mode(current_mode) {}
    FFmpegMode mode_needed;
    std::optional<FFmpegMode> current_mode;
};

// The presets file is in no resource location (or vanished before it was opened).
class ConfigNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The presets file is not valid JSON; carries the document and the character position.
class ConfigDecodeError : public std::runtime_error {
public:
    ConfigDecodeError(const std::string& message, std::string doc, std::size_t pos)
        : std::runtime_error(message), doc(std::move(doc)), pos(pos) {}
    std::string doc;
    std::size_t pos;
};

// Any other load failure ("An unexpected error occurred while loading config: ...").
class ConfigLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A model whose record cannot be encoded for (an output size that is no positive
// whole number). what() names the model, the key and the value.
class InvalidPresetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ConfigManager {
public:
    // The largest presets file load_configuration reads; a larger one, or one that is
    // not a regular file, is refused before it is read.
    static constexpr long long kMaxPresetsFileBytes = 16LL * 1024 * 1024;
    // The largest output width or height: the encoders take no larger picture.
    static constexpr long long kMaxOutputSide = 16384;
    // The output size of a chosen model: its video_resolution_x and video_resolution_y,
    // each a positive whole number (an integer, a real without a fraction or the text of
    // one) of at most kMaxOutputSide. Throws InvalidPresetError otherwise, before
    // anything is planned or encoded.
    static std::pair<long long, long long> output_size(const std::string& model_name,
                                                       const nlohmann::ordered_json& preset);

    // The video encoder names that the installed ffmpeg lists (empty when none is
    // installed; the real one throws EncoderListingError when the installed one cannot
    // be run, and the check then tests no model).
    using EncoderLister = std::function<std::vector<std::string>()>;
    // The installed FFmpeg mode, nullopt when none is detected.
    using ModeDetector = std::function<std::optional<FFmpegMode>()>;

    // Reads nothing. Empty lister/detector mean the real ones (the toolchain's encoder
    // listing and provisioning's mode detection).
    explicit ConfigManager(std::string config_file_name = "config.json", EncoderLister list_encoders = {},
                           ModeDetector detect_mode = {});

    // Loads the presets file afresh. Throws CodecMismatchError (unchanged from the codec
    // check), ConfigNotFoundError, ConfigDecodeError or ConfigLoadError.
    void load_configuration();

    // Model names in file order (duplicates kept).
    const std::vector<std::string>& get_sizes_for_dropdown() const { return sizes_for_dropdown; }
    // Model name -> ModelPreset record (an object), in order of first appearance.
    const nlohmann::ordered_json& get_all_size_data() const { return all_size_data; }

    // The model's video_codec after the codec check; nullopt for an unknown model or
    // a record without one.
    std::optional<std::string> get_recommended_codec(const std::string& model_name) const;

    // The codec check over all_size_data (run by load_configuration).
    void _apply_dynamic_codec_selection();

    std::string config_file_name;
    std::vector<std::string> sizes_for_dropdown;
    nlohmann::ordered_json all_size_data = nlohmann::ordered_json::object();
    bool config_loaded_successfully = false;
    nlohmann::ordered_json _default_sizes;
    std::string _default_image_prefix;
    std::string _default_assets_path = "assets";
    std::optional<std::string> config_full_path;

    EncoderLister list_video_encoders;
    ModeDetector detect_mode;
    // The real mode detection writing its lines to a given stream; set when the real
    // detector is in use, so that it can run together with the encoder listing. A
    // detection without an answer (its listing could not be run) tests no model, and
    // the check's line gives the listing's cause.
    std::function<ffmpegdl::ModeDetection(std::ostream&)> detect_mode_to;

    // The built-in model list used when the presets file has no "sizes_options".
    static nlohmann::ordered_json default_sizes();
};

}  // namespace qvr
