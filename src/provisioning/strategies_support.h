#pragma once
// Small helpers shared by the install strategies, the mode switches, the removal and
// the stand-alone download: the console answer source, the download confirmation,
// Python-like error texts and the failure trace written to standard error.

#include <exception>
#include <filesystem>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace qvr::ffmpegdl {

// Standard input ended while a prompt waited for its answer.
class EOFError : public std::runtime_error {
public:
    EOFError() : std::runtime_error("EOF when reading a line") {}
};

// The stream console prompts read their answer from; std::cin unless replaced.
// set_console_input(nullptr) goes back to std::cin. Not meant to be swapped while a
// prompt is waiting.
void set_console_input(std::istream* in);
std::istream& console_input();

// Writes "Proceed with download? (Y/n): " (no line break, flushed) and reads one line.
// "y", "yes" and the empty answer (trimmed, any case) accept: an empty line is printed
// and true returned. Anything else prints "Download cancelled" and returns false.
// Throws EOFError when the input has ended.
bool confirm_download_prompt();

// Text of an operating-system failure the way the program reports it:
// "[Errno 2] No such file or directory: '/x/y'".
std::string os_error_text(int err, const std::string& path);
std::string os_error_text(const std::error_code& ec, const std::string& path);

// Thrown by the file helpers below; what() is os_error_text(...).
class OSError : public std::runtime_error {
public:
    OSError(int err, const std::string& path) : std::runtime_error(os_error_text(err, path)), err_(err) {}
    int error_number() const { return err_; }
private:
    int err_;
};

// Removes one non-directory entry (a link is removed, not followed). Throws OSError.
void remove_file_entry(const std::filesystem::path& p);
// Removes a directory with everything in it. Throws OSError.
void remove_tree(const std::filesystem::path& p);
// True when something exists at p (links followed, like a plain existence test).
bool path_exists(const std::filesystem::path& p);

// Clears the toolchain's cache of resolved ffmpeg/ffprobe paths. When provisioning is
// built without the toolchain's cache this does nothing.
void clear_command_cache();

// Writes "Traceback (most recent call last):" and the exception's type and message to
// standard error (flushed).
void print_traceback(const std::exception& e, const std::string& where);
// The exception's type name, demangled ("qvr::ffmpegdl::EOFError").
std::string exception_type_name(const std::exception& e);

// Checks a GPL download list before anything is fetched: prints
// "ERROR: Invalid URL '<entry>'" for every entry that does not begin with "https://",
// and a closing "ERROR: " line when the list is empty or any entry is unusable
// (an incomplete build must never count as installed). True when every entry is usable.
bool check_download_list(const std::vector<std::string>& urls);

// The download list ("download_urls") of the system's GPL catalogue row, nullopt when
// the row has none. Throws std::invalid_argument when the catalogue lacks the row.
std::optional<std::vector<std::string>> gpl_row_download_urls(const std::string& system);

}  // namespace qvr::ffmpegdl
