/*
 * Runs ConfigManager over presets files written into a temporary program folder and checks what it
 * loads, prints and throws. The fixture replaces the process-wide host description, so relative
 * config names resolve below that folder, and restores it afterwards. Loading reads the file,
 * builds the dropdown names and the records with their image paths, then checks each codec against
 * the FFmpeg encoders and mode. Most tests inject those two answers as functions; the last ones
 * use real queries over a fake ffmpeg script, or in a child process that may start no tasks.
 * Failures are told apart by exception type and text.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "presets/config_manager.h"
#include "support/task_limit.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using qvr::ConfigManager;
using qvr::FFmpegMode;
using qvr::test::write_file;

namespace {

// Gives each test its own program folder: bin() holds the program, with config and assets beside
// it. The host description is global to the process, so these tests can't run in parallel threads.
class PresetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to be read before set_host replaces it, or TearDown would restore the test's own
        // values.
        saved_ = qvr::host();
        qvr::HostInfo h;
        h.system = "Linux";
        // The program's path decides where config and assets are looked for; no such executable
        // has to exist.
        h.argv0 = (bin() / "QVREncoder").string();
        h.home = (tmp_.path() / "home").string();
        h.cwd = tmp_.str();
        qvr::set_host(h);
        fs::create_directories(bin() / "assets");
    }
    void TearDown() override { qvr::set_host(saved_); }

    fs::path bin() const { return tmp_.path() / "bin"; }
    // Writes where a relative config name is looked up, so a test passes the same bare name to the
    // manager.
    void write_config(const std::string& text, const std::string& name = "config.json") {
        write_file(bin() / "config" / name, text);
    }
    // A manager whose FFmpeg answers are fixed.
    ConfigManager manager(std::vector<std::string> encoders = {}, std::optional<FFmpegMode> mode = std::nullopt,
                          const std::string& name = "config.json") {
        // The lambdas capture by value, because the manager calls them during the load, long after
        // this function's parameters are gone.
        return ConfigManager(
            name, [encoders] { return encoders; }, [mode] { return mode; });
    }
    // Loads, capturing standard output.
    static std::string load(ConfigManager& m) {
        testing::internal::CaptureStdout();
        // The capture has to end on the error path too: GoogleTest allows one standard output
        // capture at a time, so a capture left open would abort the next test that starts one. The
        // exception goes on unchanged for the caller to examine.
        try {
            m.load_configuration();
        } catch (...) {
            testing::internal::GetCapturedStdout();
            throw;
        }
        return testing::internal::GetCapturedStdout();
    }
    // Keeps the record's own order, so tests can check where a key stands and not only that it is
    // there.
    static std::vector<std::string> keys_of(const json& j) {
        std::vector<std::string> out;
        for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
        return out;
    }

    qvr::test::TempDir tmp_{"qvr-presets"};
    qvr::HostInfo saved_;
};

TEST_F(PresetsTest, ShippedPresetsLoadWithPreviewImages) {
    qvr::HostInfo h = qvr::host();
    // Moves the program to the source tree, so the presets and images that ship with it are tested
    // in place of the temporary ones. TearDown undoes this like the fixture's own host.
    h.argv0 = std::string(QVR_SOURCE_DIR) + "/QVREncoder";
    qvr::set_host(h);
    ConfigManager m = manager();
    const std::string out = load(m);
    EXPECT_NE(out.find("ConfigManager: Configuration loaded successfully from config.json\n"), std::string::npos);
    EXPECT_TRUE(m.config_loaded_successfully);
    const auto& names = m.get_sizes_for_dropdown();
    // At least five names are needed before the first four are sliced off below; a shorter list
    // would make begin() + 4 run past the end.
    ASSERT_GE(names.size(), 5u);
    // Only the first four names and their order are fixed; presets after them may change freely.
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"None", "QVR-27inch-Portrait", "QVR-16inch-Portrait", "QVR-16inch-Portrait-Flipped"}));
    bool landscape = false;
    for (const auto& n : names) {
        const json& rec = m.get_all_size_data()[n];
        // Stops the test here when the path is null, since get<std::string>() on a null value
        // would throw.
        ASSERT_TRUE(rec["image_path"].is_string()) << n;
        EXPECT_TRUE(fs::exists(rec["image_path"].get<std::string>())) << n;
        // The placeholder points at the assets folder itself and not at an image, and the preset
        // checks further down don't apply to it.
        if (n == "None") {
            EXPECT_TRUE(fs::is_directory(rec["image_path"].get<std::string>()));
            continue;
        }
        EXPECT_EQ(rec["video_codec"], "libkvazaar") << n;
        EXPECT_EQ(rec["audio_samplerate"], 48000) << n;
        // Exactly one preset may be flipped: the comparison expects true for that name and false
        // for the others.
        EXPECT_EQ(rec["flipped"], n == "QVR-16inch-Portrait-Flipped") << n;
        if (rec["orientation"] == "landscape") {
            // Remembers that a landscape preset was met. Without this the width check could pass
            // by never running.
            landscape = true;
            EXPECT_GT(rec["video_resolution_x"].get<int>(), rec["video_resolution_y"].get<int>());
        }
    }
    EXPECT_TRUE(landscape);
    const json& p27 = m.get_all_size_data()["QVR-27inch-Portrait"];
    EXPECT_EQ(p27["video_resolution_x"], 1080);
    EXPECT_EQ(p27["video_resolution_y"], 1920);
    EXPECT_EQ(p27["orientation"], "portrait");
    EXPECT_EQ(*m.config_full_path, std::string(QVR_SOURCE_DIR) + "/config/config.json");
}

TEST_F(PresetsTest, EntriesAreTakenInFileOrder) {
    // Covers the ways an entry can be odd: B appears twice, two entries have a missing or empty
    // name, and the first B carries an unknown key and an image_path of its own.
    write_config(R"({"sizes_options": [
        {"name": "B", "image": "b", "video_codec": "", "extra": 1, "image_path": "old"},
        {"image": "nameless"},
        {"name": "", "image": "empty"},
        {"name": "A", "image": "a1"},
        {"name": "B", "image": "b2", "color": "red"},
        {"name": "None"}
    ]})");
    write_file(bin() / "assets" / "b2.png", "png");
    ConfigManager m = manager();
    // Constructing a manager reads nothing; names and records appear with the load.
    EXPECT_TRUE(m.get_sizes_for_dropdown().empty());
    EXPECT_TRUE(m.get_all_size_data().empty());
    load(m);
    // The dropdown lists B twice because it follows the entries, while the records are keyed by
    // name and hold B once. The two nameless entries appear in neither.
    EXPECT_EQ(m.get_sizes_for_dropdown(), (std::vector<std::string>{"B", "A", "B", "None"}));
    EXPECT_EQ(keys_of(m.get_all_size_data()), (std::vector<std::string>{"B", "A", "None"}));
    const json& b = m.get_all_size_data()["B"];
    EXPECT_EQ(b["image"], "b2");  // the later entry wins, at the first position
    // The later B replaces the whole record and isn't merged into it: "video_codec" and "extra"
    // from the first B are gone.
    EXPECT_EQ(keys_of(b), (std::vector<std::string>{"name", "image", "color", "image_path"}));
    EXPECT_EQ(b["image_path"], (bin() / "assets" / "b2.png").string());
    // There is no a1.png in assets. The key is still present, with null as its value, so readers
    // must expect null.
    EXPECT_TRUE(m.get_all_size_data()["A"]["image_path"].is_null());
    // The placeholder's path ends in a slash, which marks it as the folder.
    EXPECT_EQ(m.get_all_size_data()["None"]["image_path"], (bin() / "assets/").string());
    // A preset without a codec and an unknown name both give nullopt, so callers can't tell the
    // two apart.
    EXPECT_EQ(m.get_recommended_codec("B"), std::nullopt);
    EXPECT_EQ(m.get_recommended_codec("nope"), std::nullopt);

    // The first entry's own image_path is overwritten in place and its extra key kept.
    write_config(R"({"sizes_options": [{"name": "B", "image": "b", "video_codec": "libx264", "extra": 1, "image_path": "old"}]})");
    // Loads a second time with the same manager, which must replace the earlier records and not
    // add to them.
    load(m);
    EXPECT_EQ(keys_of(m.get_all_size_data()["B"]), (std::vector<std::string>{"name", "image", "video_codec", "extra", "image_path"}));
    EXPECT_TRUE(m.get_all_size_data()["B"]["image_path"].is_null());
    EXPECT_EQ(m.get_recommended_codec("B"), "libx264");
}

TEST_F(PresetsTest, PrefixAndAssetsFolderFormTheImageName) {
    // The file name is built as prefix, image and ".png": "icon_" and "27p" give icon_27p.png,
    // looked up in the folder named by assets_path.
    write_config(R"({"assets_path": "pics", "image_filename_prefix": "icon_", "sizes_options": [{"name": "M", "image": "27p"}]})");
    write_file(bin() / "pics" / "icon_27p.png", "png");
    ConfigManager m = manager();
    load(m);
    EXPECT_EQ(m.get_all_size_data()["M"]["image_path"], (bin() / "pics" / "icon_27p.png").string());
}

TEST_F(PresetsTest, MissingModelListUsesTheBuiltInTable) {
    // The "sizes_options" key is absent altogether, which is what selects the built-in table. An
    // empty list, tested at the end, is a different case.
    write_config(R"({"assets_path": "assets"})");
    write_file(bin() / "assets" / "None.png", "png");
    // Encoders are listed, yet none of the built-in rows has a codec to test.
    ConfigManager m = manager({"libx264"}, FFmpegMode::GPL);
    const std::string out = load(m);
    EXPECT_EQ(m.get_sizes_for_dropdown(), (std::vector<std::string>{"None", "10inch", "16inch", "27inch", "85inch"}));
    EXPECT_EQ(m.get_all_size_data()["16inch"]["image_path"], (bin() / "assets" / "None.png").string());
    EXPECT_EQ(m.get_all_size_data()["None"]["image_path"], (bin() / "assets/").string());
    // The record has no "video_codec" key, which is why the codec check finds nothing to test
    // although encoders and a mode are given.
    EXPECT_EQ(m.get_all_size_data()["85inch"].dump(),
              R"({"name":"85inch","color":"purple","orientation":"landscape","image_path":")" + (bin() / "assets" / "None.png").string() + "\"}");
    EXPECT_EQ(out.find("[ConfigManager] Model"), std::string::npos);

    // An empty list is taken at its word: the load succeeds with no presets and replaces the
    // built-in rows of the load before.
    write_config(R"({"sizes_options": []})");
    load(m);
    EXPECT_TRUE(m.get_sizes_for_dropdown().empty());
    EXPECT_TRUE(m.get_all_size_data().empty());
    EXPECT_TRUE(m.config_loaded_successfully);
}

TEST_F(PresetsTest, LoadFailuresCarryTheirTexts) {
    // A good load comes first, so that the failures below have content they could destroy and a
    // success flag they must reset.
    write_config(R"({"sizes_options": [{"name": "Keep"}]})");
    ConfigManager m = manager();
    load(m);

    // Missing file: previous content stays.
    m.config_file_name = "other.json";
    try {
        load(m);
        // FAIL() leaves the test at once, so the state checks after the block run only when the
        // expected error was thrown.
        FAIL() << "no error";
    } catch (const qvr::ConfigNotFoundError& e) {
        EXPECT_STREQ(e.what(), "Configuration file 'other.json' not found.");
    }
    // The first load had set both the flag and the path. A failed search must clear them while
    // names and records stay.
    EXPECT_FALSE(m.config_loaded_successfully);
    EXPECT_FALSE(m.config_full_path.has_value());
    EXPECT_EQ(m.get_sizes_for_dropdown(), (std::vector<std::string>{"Keep"}));

    // Syntax error.
    write_config("{\"sizes_options\": [\n  {\"name\": \"X\",}\n]}", "bad.json");
    m.config_file_name = "bad.json";
    try {
        load(m);
        FAIL() << "no error";
    } catch (const qvr::ConfigDecodeError& e) {
        // Searching backwards from position 0 is a prefix test. The rest of the message is the
        // parser's own wording and is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Error decoding JSON from 'bad.json': ", 0), 0u) << e.what();
        // The error carries the whole text that was read, so that pos can serve as an index into
        // it.
        EXPECT_EQ(e.doc, "{\"sizes_options\": [\n  {\"name\": \"X\",}\n]}");
        EXPECT_GT(e.pos, 0u);
        EXPECT_LT(e.pos, e.doc.size());
    }
    EXPECT_EQ(m.get_sizes_for_dropdown(), (std::vector<std::string>{"Keep"}));

    // Everything else is the generic load error.
    struct Case {
        const char* file;
        const char* text;  // nullptr: the file is a folder
    };
    // These rows don't have the structure or bytes the loader needs. A "sizes_options" of null is
    // an error, unlike a missing key, which falls back to the built-in table. In the last row the
    // byte E9 is followed by a quote, which is not valid UTF-8.
    const Case cases[] = {
        {"notlist.json", R"({"sizes_options": {"name": "X"}})"},
        {"entry.json", R"({"sizes_options": ["X"]})"},
        {"nullmodels.json", R"({"sizes_options": null})"},
        {"nullassets.json", R"({"assets_path": null, "sizes_options": [{"name": "X", "image": "x"}]})"},
        {"toplist.json", R"([1, 2])"},
        {"folder.json", nullptr},
        {"latin1.json", "{\"sizes_options\": [{\"name\": \"Caf\xe9\"}]}"},
    };
    for (const auto& c : cases) {
        if (c.text) write_config(c.text, c.file);
        else fs::create_directories(bin() / "config" / c.file);
        m.config_file_name = c.file;
        try {
            load(m);
            // Records the failure and goes on, so one bad row doesn't hide the rows after it.
            ADD_FAILURE() << c.file << ": no error";
        } catch (const qvr::ConfigLoadError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("An unexpected error occurred while loading config: ", 0), 0u)
                << c.file << ": " << e.what();
        }
        EXPECT_FALSE(m.config_loaded_successfully) << c.file;
    }
}

// A presets file nested deeper than the reader's bound is a decoding error at the first
// bracket too deep; one at the bound loads. A bracket inside a text counts for nothing.
TEST_F(PresetsTest, NestingDeeperThanTheBoundIsADecodingErrorAtItsBracket) {
    // Builds balanced lists with nothing in the innermost one: a depth of 3 gives [[[]]].
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The note holds three opening brackets inside a text. If they were counted, the file meant to
    // sit at the bound would be refused.
    const std::string prefix = "{\"note\": \"[[{\", \"sizes_options\": [{\"name\": \"Deep\", \"x\": ";
    // Levels: the file's object, the list, the entry, then the nested lists.
    write_config(prefix + nested(509) + "}]}", "bound.json");
    ConfigManager at_bound = manager({}, std::nullopt, "bound.json");
    load(at_bound);
    EXPECT_EQ(at_bound.get_sizes_for_dropdown(), (std::vector<std::string>{"Deep"}));

    // One level too many finds an off-by-one error. The depth of 100000 checks that the reader
    // stops at the bound, where one that recursed for each level could exhaust the stack.
    for (const std::size_t depth : {std::size_t(510), std::size_t(100000)}) {
        SCOPED_TRACE(depth);
        write_config(prefix + nested(depth) + "}]}", "deep.json");
        ConfigManager m = manager({}, std::nullopt, "deep.json");
        try {
            load(m);
            ADD_FAILURE() << "no error";
        } catch (const qvr::ConfigDecodeError& e) {
            // The first nested bracket stands at index prefix.size() and opens level 4, so the one
            // 509 places later opens level 513, the first beyond the bound. The message counts
            // bytes from 1 while e.pos counts from 0, hence the + 1 in the text.
            const std::size_t bracket = prefix.size() + 509;
            EXPECT_EQ(std::string(e.what()), "Error decoding JSON from 'deep.json': parse error at byte " +
                                                 std::to_string(bracket + 1) +
                                                 ": lists and records nested more than 512 levels deep");
            EXPECT_EQ(e.pos, bracket);
            EXPECT_EQ(e.doc.at(e.pos), '[');
        }
        EXPECT_FALSE(m.config_loaded_successfully);
    }
    // A syntax error before the bracket too deep is the error given.
    write_config("{\"sizes_options\": [,] " + nested(1000) + "}", "early.json");
    ConfigManager early = manager({}, std::nullopt, "early.json");
    try {
        load(early);
        ADD_FAILURE() << "no error";
    } catch (const qvr::ConfigDecodeError& e) {
        EXPECT_EQ(std::string(e.what()).find("nested"), std::string::npos) << e.what();
        // Counted from 0, the list opens at index 18, so the comma that should have been a value
        // is at 19.
        EXPECT_EQ(e.pos, 19u) << e.what();
    }
}

// Output sizes: whole numbers from 1 to 16384, the largest picture the encoders take.
TEST_F(PresetsTest, OutputSizesBeyondWhatTheEncodersTakeAreInvalid) {
    // The limit itself is accepted, and a number given as text is converted: the string "16384"
    // comes back as the integer.
    EXPECT_EQ(ConfigManager::output_size("Big", json{{"video_resolution_x", 16384}, {"video_resolution_y", "16384"}}),
              (std::pair<long long, long long>{16384, 16384}));
    // Starts one past the limit, as a number and as text, then goes to the largest 64-bit integer
    // and to a real, so that a conversion that wraps or narrows can't turn an oversized side into
    // a valid one.
    for (const json& side : {json(16385), json("16385"), json(9223372036854775807LL), json(1e15 - 1)}) {
        SCOPED_TRACE(side.dump());
        try {
            // The width is valid, so the message has to name the height.
            ConfigManager::output_size("Big", json{{"video_resolution_x", 1080}, {"video_resolution_y", side}});
            ADD_FAILURE() << "accepted";
        } catch (const qvr::InvalidPresetError& e) {
            // The value is quoted as JSON, so a text keeps its quotation marks and 16385 and
            // "16385" give different messages.
            EXPECT_EQ(std::string(e.what()), "Model 'Big' has an invalid video_resolution_y: " + side.dump() +
                                                 " (the output size must be a positive whole number, at most 16384)");
        }
    }
}

// What every entry point loads: a presets file that is not a regular file (a device, a
// FIFO) or is larger than the cap is refused before it is read, and quickly.
TEST_F(PresetsTest, PresetsFileThatIsNotRegularOrTooLargeIsRefusedUnread) {
    // No process writes to this FIFO. Opening it for reading in the ordinary way would block, so
    // the kind of file has to be checked first; a loader that didn't would hang here.
    const fs::path fifo = tmp_.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Valid JSON that is too long only because of its padding: the padding alone fills the cap and
    // the text around it goes over, so size is the one reason to refuse it.
    const fs::path big = tmp_.path() / "big.json";
    write_file(big, "{\"sizes_options\": [], \"pad\": \"" +
                        std::string(static_cast<std::size_t>(ConfigManager::kMaxPresetsFileBytes), 'a') + "\"}");
    const fs::path at_cap = tmp_.path() / "at_cap.json";
    // The padding is the cap less the head and the two closing characters, so the file comes to
    // exactly kMaxPresetsFileBytes.
    const std::string head = "{\"sizes_options\": [{\"name\": \"Z\"}], \"pad\": \"";
    write_file(at_cap, head + std::string(static_cast<std::size_t>(ConfigManager::kMaxPresetsFileBytes) -
                                              head.size() - 2, 'a') + "\"}");
    struct Case {
        std::string path;
        std::string says;
    };
    // /dev/zero has no end, so a loader reading until the end of the file would never return.
    for (const Case& c : {Case{"/dev/zero", "/dev/zero is not a regular file"},
                          Case{fifo.string(), fifo.string() + " is not a regular file"},
                          Case{big.string(), big.string() + " is larger than 16 MiB"}}) {
        ConfigManager m = manager({}, std::nullopt, c.path);
        try {
            load(m);
            ADD_FAILURE() << c.path << ": no error";
        } catch (const qvr::ConfigLoadError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "An unexpected error occurred while loading config: the presets file " + c.says);
        }
        EXPECT_FALSE(m.config_loaded_successfully) << c.path;
    }
    // A file of exactly the cap is read.
    ConfigManager m = manager({}, std::nullopt, at_cap.string());
    load(m);
    EXPECT_EQ(m.get_sizes_for_dropdown(), (std::vector<std::string>{"Z"}));
}

TEST_F(PresetsTest, AbsoluteFileNameIsUsedUnchanged) {
    // The file lies outside the program folder, so it is found only if the name isn't joined to
    // the config directory.
    const fs::path abs = write_file(tmp_.path() / "elsewhere" / "mine.json", R"({"sizes_options": [{"name": "Z"}]})");
    ConfigManager m = manager({}, std::nullopt, abs.string());
    load(m);
    EXPECT_EQ(m.get_sizes_for_dropdown(), (std::vector<std::string>{"Z"}));
    EXPECT_EQ(*m.config_full_path, abs.string());
}

TEST_F(PresetsTest, CodecCheckAgainstTheInstalledMode) {
    // The three mismatch texts. Their letters return in the row names below; D marks the error for
    // a codec that isn't available.
    const std::string A = "GPL mode detected but libx265 encoder is missing.\n\nYour configuration requires LGPL mode with libkvazaar encoder.";
    const std::string B = "Your configuration requires libx265 encoder (GPL mode).\n\nCurrently in LGPL mode which doesn't include libx265.";
    const std::string C = "LGPL mode detected but libkvazaar encoder is missing.\n\nYour LGPL FFmpeg installation may be broken.";
    // Mismatch stands for CodecMismatchError, which offers a change of mode, and Unavailable for
    // the general ConfigLoadError.
    enum Outcome { Ok, Mismatch, Unavailable };
    // One row is a complete load: what FFmpeg offers, what the presets ask for, and everything
    // that can be observed afterwards.
    struct Case {
        const char* name;
        std::vector<std::string> encoders;
        std::optional<FFmpegMode> mode;
        std::vector<std::pair<std::string, std::string>> models;  // name, codec ("" = key absent)
        Outcome outcome;
        std::string text;
        // Compared only for mismatches; in the other rows the value is a filler.
        FFmpegMode needed;
        std::vector<std::string> codecs_after;  // recorded codec per model after the load
        std::vector<std::string> lines;         // lines the check prints
    };
    const std::string both_k = "[ConfigManager] Model '";
    // Models are checked in file order and the first error ends the check. In row A, P passes and
    // prints its line, Q raises the mismatch, and R with its bogus codec is never reached.
    // Switching from libkvazaar to libx265 needs GPL mode and libx265 in the listing. With no mode
    // detected, only the listing counts. Codec names are case-sensitive, so LIBX264 isn't found,
    // and the listing is sorted by byte value, which puts Zed before a. With no encoders at all,
    // even a bogus codec passes.
    const Case cases[] = {
        {"gpl switches kvazaar", {"libx264", "libx265", "libkvazaar"}, FFmpegMode::GPL,
         {{"P", "libkvazaar"}, {"Q", "libkvazaar"}, {"R", "libx265"}}, Ok, "", FFmpegMode::GPL,
         {"libx265", "libx265", "libx265"},
         {"[ConfigManager] Model 'P': Auto-switching from 'libkvazaar' (LGPL) to 'libx265' (GPL mode)",
          "[ConfigManager] Model 'Q': Auto-switching from 'libkvazaar' (LGPL) to 'libx265' (GPL mode)",
          "[ConfigManager] Model 'R': Codec 'libx265' is available [OK]"}},
        {"gpl without x265 (A)", {"libx264"}, FFmpegMode::GPL, {{"P", "libx264"}, {"Q", "libkvazaar"}, {"R", "bogus"}},
         Mismatch, A, FFmpegMode::LGPL, {"libx264", "libkvazaar", "bogus"},
         {"[ConfigManager] Model 'P': Codec 'libx264' is available [OK]"}},
        {"lgpl with an x265 model (B)", {"libkvazaar"}, FFmpegMode::LGPL, {{"P", "libkvazaar"}, {"Q", "libx265"}},
         Mismatch, B, FFmpegMode::GPL, {"libkvazaar", "libx265"},
         {"[ConfigManager] Model 'P': Codec 'libkvazaar' is available [OK]"}},
        {"lgpl without kvazaar (C)", {"libx264"}, FFmpegMode::LGPL, {{"P", "libkvazaar"}}, Mismatch, C,
         FFmpegMode::LGPL, {"libkvazaar"}, {}},
        {"gpl x265 model not listed (D)", {"libx264", "aac"}, FFmpegMode::GPL, {{"P", "libx265"}}, Unavailable,
         "CRITICAL ERROR: Model 'P' requires codec 'libx265' but it is NOT available.\n"
         "Available encoders: ['aac', 'libx264']\nCurrent FFmpeg mode: FFmpegMode.GPL\n\n"
         "SOLUTION: Reinstall FFmpeg with required codec support.",
         FFmpegMode::GPL, {"libx265"}, {}},
        {"h264 not listed (D, lgpl)", {"libkvazaar"}, FFmpegMode::LGPL, {{"P", "libx264"}}, Unavailable,
         "CRITICAL ERROR: Model 'P' requires codec 'libx264' but it is NOT available.\n"
         "Available encoders: ['libkvazaar']\nCurrent FFmpeg mode: FFmpegMode.LGPL\n\n"
         "SOLUTION: Reinstall FFmpeg with required codec support.",
         FFmpegMode::GPL, {"libx264"}, {}},
        {"no mode detected", {"libx264", "libkvazaar", "Zed", "a"}, std::nullopt, {{"P", "libkvazaar"}, {"Q", "LIBX264"}},
         Unavailable,
         "CRITICAL ERROR: Model 'Q' requires codec 'LIBX264' but it is NOT available.\n"
         "Available encoders: ['Zed', 'a', 'libkvazaar', 'libx264']\nCurrent FFmpeg mode: None\n\n"
         "SOLUTION: Reinstall FFmpeg with required codec support.",
         FFmpegMode::GPL, {"libkvazaar", "LIBX264"},
         {"[ConfigManager] Model 'P': Codec 'libkvazaar' is available [OK]"}},
        {"no encoders listed", {}, FFmpegMode::LGPL, {{"P", "libx265"}, {"Q", "bogus"}}, Ok, "", FFmpegMode::GPL,
         {"libx265", "bogus"}, {"[ConfigManager] FFmpeg not yet installed, using config defaults"}},
        {"placeholder and codec-less models are skipped", {"libx264"}, FFmpegMode::LGPL,
         {{"None", "bogus"}, {"P", ""}, {"Q", "libx264"}}, Ok, "", FFmpegMode::GPL, {"bogus", "", "libx264"},
         {"[ConfigManager] Model 'Q': Codec 'libx264' is available [OK]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json entries = json::array();
        for (const auto& [name, codec] : c.models) {
            json e = json::object();
            e["name"] = name;
            // An empty codec in the table means that the key is left out of the entry, not that it
            // is written as an empty string.
            if (!codec.empty()) e["video_codec"] = codec;
            entries.push_back(e);
        }
        json file = json::object();
        file["sizes_options"] = entries;
        write_config(file.dump());
        ConfigManager m = manager(c.encoders, c.mode);
        // Captures here and not through load(), which discards the output when the load throws.
        // The lines printed before an error are part of what is checked.
        testing::internal::CaptureStdout();
        Outcome got = Ok;
        std::string text;
        std::optional<FFmpegMode> needed, current;
        try {
            m.load_configuration();
        } catch (const qvr::CodecMismatchError& e) {
            got = Mismatch;
            text = e.what();
            needed = e.mode_needed;
            current = e.current_mode;
        } catch (const qvr::ConfigLoadError& e) {
            got = Unavailable;
            text = e.what();
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, c.outcome);
        EXPECT_EQ(m.config_loaded_successfully, c.outcome == Ok);
        if (c.outcome == Mismatch) {
            // A mismatch keeps its text unwrapped, while the unavailable codec below arrives
            // behind the general loading prefix.
            EXPECT_EQ(text, c.text);
            EXPECT_EQ(needed, c.needed);
            EXPECT_EQ(current, c.mode);
        } else if (c.outcome == Unavailable) {
            EXPECT_EQ(text, "An unexpected error occurred while loading config: " + c.text);
        }
        // The check's lines, in order, and nothing else from it.
        std::vector<std::string> check_lines;
        size_t start = 0;
        while (start < out.size()) {
            size_t end = out.find('\n', start);
            // Takes a last line without a newline as well; start then moves past the end and the
            // loop stops.
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(start, end - start);
            // The bracketed prefix marks lines from the codec check. The line about a successful
            // load begins with "ConfigManager:" and is left out by this test.
            if (line.rfind("[ConfigManager]", 0) == 0) check_lines.push_back(line);
            start = end + 1;
        }
        EXPECT_EQ(check_lines, c.lines);
        // Names are the new ones whatever happened; switched codecs stay switched.
        ASSERT_EQ(m.get_all_size_data().size(), c.codecs_after.size());
        size_t i = 0;
        // Records iterate in insertion order, which is the order of the models in the row, so the
        // counter and the iterator stay in step. No row uses a name twice.
        for (auto it = m.get_all_size_data().begin(); it != m.get_all_size_data().end(); ++it, ++i) {
            const auto codec = m.get_recommended_codec(it.key());
            // value_or("") turns a missing codec back into the table's empty string.
            EXPECT_EQ(codec.value_or(""), c.codecs_after[i]) << it.key();
        }
    }
}

TEST_F(PresetsTest, OtherFailuresInsideTheCheckAreWrapped) {
    write_config(R"({"sizes_options": [{"name": "P", "video_codec": "libx264"}]})");
    // The encoder query throws an error of a type that the manager doesn't define, as any failing
    // query could.
    ConfigManager m(
        "config.json", []() -> std::vector<std::string> { throw std::runtime_error("listing broke"); },
        [] { return std::optional<FFmpegMode>(); });
    testing::internal::CaptureStdout();
    try {
        m.load_configuration();
        FAIL() << "no error";
    } catch (const qvr::ConfigLoadError& e) {
        // Two prefixes show the path of the error: the codec check wraps it first, then the load
        // wraps that. The line printed by the check carries only the original cause.
        EXPECT_STREQ(e.what(), "An unexpected error occurred while loading config: Configuration validation failed: listing broke");
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[ConfigManager] Error during codec validation: listing broke\n"), std::string::npos);
}

}  // namespace

namespace {

// The real encoder listing and mode detection, over a fake FFmpeg directory (the
// development run's working directory).
TEST_F(PresetsTest, RealQueriesOfAFakeGplBuildSwitchKvazaarModels) {
    const fs::path ff = tmp_.path();  // the host's working directory
    // The doubled backslashes put a literal \n into the script, which the shell's printf turns
    // into a line break. The text is printf's format string, so it must contain neither a percent
    // sign nor a single quote.
    const std::string listing =
        "Encoders:\\n V..... = Video\\n A..... = Audio\\n ------\\n"
        " V....D libx264              libx264 H.264 / AVC (codec h264)\\n"
        " V....D libx265              libx265 H.265 / HEVC (codec hevc)\\n"
        " A....D aac                  AAC (Advanced Audio Coding)\\n";
    for (const char* exe : {"ffmpeg", "ffprobe"}) {
        // The script ignores its arguments and prints the listing whatever it is asked.
        write_file(ff / exe, std::string("#!/bin/sh\nprintf '") + listing + "'\n");
        // A freshly written file isn't assumed to be executable, and without that permission the
        // query couldn't start it.
        fs::permissions(ff / exe, fs::perms::owner_all, fs::perm_options::add);
    }
    // P asks for a codec that the listing lacks and has to be switched; H asks for one that it has
    // and must stay.
    write_config(R"({"sizes_options": [{"name": "P", "video_codec": "libkvazaar"}, {"name": "H", "video_codec": "libx264"}]})");
    ConfigManager m;  // default queries
    const std::string out = load(m);
    EXPECT_TRUE(m.config_loaded_successfully) << out;
    EXPECT_EQ(m.get_recommended_codec("P"), "libx265") << out;
    EXPECT_NE(out.find("[ConfigManager] Model 'H': Codec 'libx264' is available [OK]"), std::string::npos) << out;
}

// An ffmpeg that is there but cannot be asked (not executable; or it starts and exits
// 127 without a listing, as one whose libraries are missing does) tests no model and the
// presets load, as with no ffmpeg at all; the check's line gives the listing's own cause,
// never "not yet installed", a missing codec or a call to reinstall. The same where only
// the mode detection's listing fails (here the encoder listing is given): its cause is
// the listing's own, not the detection's "failed with code 127".
TEST_F(PresetsTest, RealQueriesOfAnFfmpegThatCannotBeAskedTestNoModelAndNameTheCause) {
    const fs::path ff = tmp_.path();  // the host's working directory
    // What the script prints to standard error. The shell sets $0 to the path it was started by,
    // so the expected line begins with the full path of the fake ffmpeg.
    const std::string loader_line =
        (ff / "ffmpeg").string() +
        ": error while loading shared libraries: libavdevice.so.59: cannot open shared object file: No such file or "
        "directory";
    struct Row {
        const char* name;
        bool executable;
        bool listing_given;  // the encoder listing is the test's, only the mode detection is real
        std::string cause;
    };
    // The second and third rows expect the same cause although a different query fails first,
    // which keeps the user's message independent of which one noticed.
    const Row rows[] = {
        {"not executable", false, false, "Permission denied"},
        {"exits 127", true, false, "exit status 127: " + loader_line},
        {"the detection alone", true, true, "exit status 127: " + loader_line},
    };
    write_config(R"({"sizes_options": [{"name": "P", "video_codec": "libkvazaar"}, {"name": "H", "video_codec": "libx264"}]})");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        write_file(ff / "ffmpeg", "#!/bin/sh\necho \"$0: error while loading shared libraries: libavdevice.so.59: cannot "
                                  "open shared object file: No such file or directory\" >&2\nexit 127\n");
        // Without the execute permission the start itself fails. With it the script runs,
        // complains and exits with 127.
        fs::permissions(ff / "ffmpeg", r.executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
        // Leaving out the last constructor argument keeps the real mode detection while the
        // encoder listing is fixed.
        ConfigManager m = r.listing_given
                              ? ConfigManager("config.json", [] { return std::vector<std::string>{"libx264", "libx265"}; })
                              : ConfigManager();  // the real queries
        std::string out, error;
        try {
            out = load(m);
        } catch (const std::exception& e) {
            // Keeps the text of an unexpected exception, so that the comparison below shows it and
            // the remaining rows still run.
            error = e.what();
        }
        EXPECT_EQ(error, "");
        EXPECT_TRUE(m.config_loaded_successfully);
        const std::string cause = "could not list the encoders of " + (ff / "ffmpeg").string() + ": " + r.cause;
        // The line breaks on both sides make this match one whole line, so extra words before or
        // after the cause fail the test.
        EXPECT_NE(out.find("\n[ConfigManager] Codecs not checked, using config defaults: " + cause + "\n"), std::string::npos)
            << out;
        // No model was tested: no codec line, no switch.
        EXPECT_EQ(m.get_recommended_codec("P"), "libkvazaar");
        // Each of these phrases would mean that a model had been tested or the cause misread.
        for (const char* wrong : {"not yet installed", "NOT available", "Reinstall", "is available [OK]", "Auto-switching"})
            EXPECT_EQ(out.find(wrong), std::string::npos) << wrong << "\n" << out;
    }
}

// The check in a process that may start no thread and no child: the mode detection
// that cannot have a thread of its own runs after the listing instead (here it finds no
// ffmpeg, so no child is needed), and the check passes. The exit status is the number
// of failed checks, each told on standard error.
int load_with_threads_refused() {
    // Must come before the load, which would otherwise be free to start its thread. The refusal
    // applies to the whole process, so this function belongs in a child process that ends
    // afterwards.
    qvr::test::refuse_new_tasks();
    ConfigManager m("config.json", [] { return std::vector<std::string>{"libx264", "aac"}; }, {});
    try {
        m.load_configuration();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "FAILED: the check: %s\n", e.what());
        return 1;
    }
    // libx264 is in the given listing, so the check has no reason to switch it.
    if (m.get_recommended_codec("P") != std::optional<std::string>("libx264")) {
        std::fprintf(stderr, "FAILED: the codec of P changed\n");
        return 1;
    }
    return 0;
}

TEST_F(PresetsTest, ARefusedThreadForTheModeDetectionRunsItAfterTheListing) {
    // In this style the child starts the test program afresh and runs this test up to the
    // EXPECT_EXIT, so it inherits no threads from earlier tests. The fixture and the presets file
    // are set up again in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write_config(R"({"sizes_options": [{"name": "P", "video_codec": "libx264"}]})");
    // Open to the user the child becomes.
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path()))
        fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
    // The recursive iterator visits what is below the directory but not the directory itself, and
    // without access to it nothing inside could be reached.
    fs::permissions(tmp_.path(), fs::perms(0755));
    // _Exit ends the child at once without running exit handlers and passes on the return value as
    // its status, so 0 means that the load worked.
    EXPECT_EXIT(std::_Exit(load_with_threads_refused()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
