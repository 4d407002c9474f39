/*
 * Turns a loosely typed JSON task record into the typed parameters of one encode. Each field goes
 * through two steps: a lookup that picks the stored value or a fallback, then a conversion to
 * text, integer, number or flag. The lookup chosen decides what a stored null or empty value
 * means, so swapping one for the other changes behaviour. A few fields skip conversion and keep
 * their JSON value, null standing for not set. Integer conversion throws on values it cannot read,
 * while the quality value quietly falls back.
 */
#include "engine/task_parameters.h"

#include <cmath>

#include "platform/pyformat.h"
#include "presets/advanced_settings.h"

namespace qvr {

using json = nlohmann::ordered_json;

namespace {

// The pointer refers into `task`, so it must not outlive it. A key stored as null still counts as
// found, and a task that is no object reads as having no keys.
const json* find_key(const json& task, const char* key) {
    if (!task.is_object()) return nullptr;
    auto it = task.find(key);
    return it == task.end() ? nullptr : &*it;
}

std::string to_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return pyformat::str(v);
}

// Fractions are cut toward zero, so 1080.9 gives 1080 and -2.7 gives -2. NaN and infinity are
// refused first because casting them to an integer is undefined.
long long to_int(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isnan(d)) throw TaskValueError("cannot convert float NaN to integer");
        if (std::isinf(d)) throw TaskValueError("cannot convert float infinity to integer");
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) {
        long long n = 0;
        if (pyformat::parse_int_text(v.get<std::string>(), n)) return n;
        throw TaskValueError("invalid literal for int() with base 10: " + pyformat::quote(v.get<std::string>()));
    }
    // Reached by null, lists and records.
    throw TaskTypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                        pyformat::type_name(v) + "'");
}

// A quality value: a number as it is (0 included), a text that reads as a number; any
// other value (missing, null, a flag, an empty or other text, a list, a record) gives the
// fallback.
double quality_value(const json* v, double fallback) {
    if (!v || v->is_boolean()) return fallback;
    if (v->is_number()) return v->get<double>();
    double d = 0;
    if (v->is_string() && pyformat::parse_float_text(v->get<std::string>(), d)) return d;
    return fallback;
}

// The stored value; the fallback when missing.
json kept(const json& task, const char* key, const json& fallback) {
    const json* v = find_key(task, key);
    return v ? *v : fallback;
}

// The stored value; the fallback when missing or empty.
json non_empty(const json& task, const char* key, const json& fallback) {
    const json* v = find_key(task, key);
    return (v && pyformat::truthy(*v)) ? *v : fallback;
}

}  // namespace

TaskParameters TaskParameters::from_dict(const json& task) {
    const json& d = AdvancedSettings::DEFAULTS();
    TaskParameters p;
    p.file_path = to_text(kept(task, "file_path", ""));
    p.output_folder = to_text(kept(task, "output_folder_path", ""));
    // "Unknown" stands in only for a missing key; a stored null becomes empty text.
    p.model = to_text(kept(task, "model", "Unknown"));
    p.transpose = kept(task, "transpose", nullptr);
    p.rotate180 = pyformat::truthy(kept(task, "rotate180", false));
    p.fps = kept(task, "fps", nullptr);
    p.scale_x = kept(task, "scale_x", nullptr);
    p.scale_y = kept(task, "scale_y", nullptr);
    p.output_w = to_int(non_empty(task, "output_x", 0));
    p.output_h = to_int(non_empty(task, "output_y", 0));
    p.video_codec = to_text(non_empty(task, "video_codec", "libkvazaar"));
    p.audio_samplerate = to_int(non_empty(task, "audio_samplerate", d.at("audio_samplerate")));
    // A stored false has to survive, so the default applies only when the key is missing.
    p.use_crf = pyformat::truthy(kept(task, "adv_use_crf", d.at("use_crf")));
    p.crf_value = quality_value(find_key(task, "adv_crf_value"), d.at("crf_value").get<double>());
    p.preset = to_text(non_empty(task, "adv_preset", d.at("preset")));
    p.pix_fmt = to_text(non_empty(task, "adv_output_pix_fmt", d.at("output_pix_fmt")));
    p.hwaccel = pyformat::truthy(kept(task, "adv_hwaccel", d.at("hwaccel_enabled")));
    p.vtag = to_text(non_empty(task, "adv_vtag", ""));
    p.encoder_override = to_text(non_empty(task, "adv_encoder_override", ""));
    p.global_args = to_text(non_empty(task, "adv_global_args", ""));
    p.output_args = to_text(non_empty(task, "adv_output_args", ""));
    p.expected_output = to_text(kept(task, "expected_output", ""));
    if (const json* f = find_key(task, "filters")) {
        // Copied, so the parameters stay valid after the task is changed or destroyed. A stored
        // null is copied too and does not bring in the defaults.
        p.filters = std::make_shared<const json>(*f);
    } else {
        // The defaults live for the whole program: share them without owning.
        p.filters = std::shared_ptr<const json>(std::shared_ptr<const json>(), &d.at("filters"));
    }
    return p;
}

}  // namespace qvr
