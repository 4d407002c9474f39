/*
 * Supplies the prompt, the error texts, the file removal and the catalogue checks that the
 * downloads and switches rely on. File helpers turn failed system calls into OSError, whose text
 * comes from os_error_text, and callers catch it as a std::exception and pass it to
 * print_traceback. The console input source is the one piece of state kept here.
 */
#include "provisioning/strategies_support.h"
#include "platform/pyformat.h"

#if __has_include("toolchain/ffmpeg_utils.h")
#include "toolchain/ffmpeg_utils.h"
// Set when the compiler finds the toolchain header. Otherwise clear_command_cache is built with an
// empty body.
#define QVR_HAVE_CMD_CACHE 1
#endif

#include "provisioning/ffmpeg_builds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <typeinfo>

namespace qvr::ffmpegdl {

namespace fs = std::filesystem;

namespace {
// A borrowed pointer, with null standing for std::cin. Whoever sets a stream must keep it alive
// until it is replaced.
std::atomic<std::istream*> g_console_input{nullptr};

std::string trim_lower(const std::string& s) { return pyformat::lower(pyformat::strip(s)); }
}  // namespace

void set_console_input(std::istream* in) { g_console_input.store(in); }

std::istream& console_input() {
    // Loaded once, so the null test and the dereference see the same pointer even if another
    // thread swaps it in between.
    std::istream* in = g_console_input.load();
    return in ? *in : std::cin;
}

bool confirm_download_prompt() {
    std::cout << "Proceed with download? (Y/n): " << std::flush;
    std::string line;
    std::istream& in = console_input();
    if (!std::getline(in, line)) {
        // A line cut short by the end of input still counts as an answer.
        if (line.empty()) throw EOFError();
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string answer = trim_lower(line);
    if (answer == "y" || answer == "yes" || answer.empty()) {
        std::cout << "\n";
        return true;
    }
    std::cout << "Download cancelled" << std::endl;
    return false;
}

std::string os_error_text(int err, const std::string& path) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

std::string os_error_text(const std::error_code& ec, const std::string& path) {
    // Codes of these two categories are errno values here, so 2 can be shown as "[Errno 2]". Other
    // categories number their errors differently, and only their message is used.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return os_error_text(ec.value(), path);
    }
    return ec.message() + ": '" + path + "'";
}

void remove_file_entry(const fs::path& p) {
    if (::unlink(p.c_str()) != 0) {
        int err = errno;
        // unlink() on a directory answers EISDIR on Linux; EPERM elsewhere.
        struct stat st {};
        // Gives a directory the same error on each system. errno was saved beforehand because
        // lstat may overwrite it, and lstat judges the entry itself, not a link's target.
        if (err == EPERM && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) err = EISDIR;
        throw OSError(err, p.string());
    }
}

void remove_tree(const fs::path& p) {
    std::error_code ec;
    // A path that does not exist is no error for remove_all, so removing a missing tree succeeds.
    fs::remove_all(p, ec);
    if (ec) throw OSError(ec.value(), p.string());
}

bool path_exists(const fs::path& p) {
    struct stat st {};
    // Any stat failure counts as absent, including a link whose target is gone or a parent folder
    // that may not be searched.
    return ::stat(p.c_str(), &st) == 0;
}

void clear_command_cache() {
#ifdef QVR_HAVE_CMD_CACHE
    qvr::ffmpegUtils::clear_cmd_cache();
#endif
}

std::string exception_type_name(const std::exception& e) {
    // typeid on a reference yields the thrown object's own class, so an OSError caught as
    // std::exception is still named OSError.
    return pyformat::demangled_name(typeid(e));
}

void print_traceback(const std::exception& e, const std::string& where) {
    std::cerr << "Traceback (most recent call last):\n"
              << "  in " << where << "\n"
              << exception_type_name(e) << ": " << e.what() << std::endl;
}

// Goes through the whole list before deciding, so two bad entries among three give two error lines
// and then the closing one.
bool check_download_list(const std::vector<std::string>& urls) {
    size_t invalid = 0;
    for (const auto& url : urls) {
        if (url.rfind("https://", 0) != 0) {
            std::cout << "ERROR: Invalid URL '" << url << "'" << std::endl;
            ++invalid;
        }
    }
    if (urls.empty()) {
        std::cout << "ERROR: No download URL is known for the GPL build" << std::endl;
        return false;
    }
    if (invalid > 0) {
        std::cout << "ERROR: The GPL build cannot be installed completely; nothing was downloaded" << std::endl;
        return false;
    }
    return true;
}

std::optional<std::vector<std::string>> gpl_row_download_urls(const std::string& system) {
    auto p = FFMPEG_BUILDS.find(system);
    if (p == FFMPEG_BUILDS.end()) throw std::invalid_argument("Unsupported platform: " + system);
    auto m = p->second.find(FFmpegMode::GPL);
    if (m == p->second.end()) {
        throw std::invalid_argument("Mode " + mode_value(FFmpegMode::GPL) + " not available for " + system);
    }
    auto it = m->second.find("download_urls");
    if (it == m->second.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> urls;
    // An entry that is not a string is kept as its JSON text: the number 5 becomes "5" and is then
    // refused by check_download_list, where dropping it would let a short list pass. An empty
    // array gives an empty list, not nullopt.
    for (const auto& u : *it) urls.push_back(u.is_string() ? u.get<std::string>() : u.dump());
    return urls;
}

}  // namespace qvr::ffmpegdl
