/*
 * Works out from the host description where a resource, the FFmpeg directory and the enclosing
 * macOS application bundle lie, and refreshes a per-user copy of the shipped FFmpeg build. Each
 * lookup tries its candidates in a fixed order, writes a trace line for each step, and moves on
 * when a candidate is missing or its check throws. On a packaged macOS build the FFmpeg lookup
 * prefers the application-support directory, which the sync step fills, and otherwise relies on
 * the resource search to find the bundled build. The one piece of state kept here is the
 * replaceable tool runner; everything else is read from the host or the disk on each call.
 */
#include "platform/utils.h"

#include "platform/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include "platform/host.h"
#include "platform/pyformat.h"
#include "platform/replaceable.h"

namespace fs = std::filesystem;

namespace qvr::utils {
namespace {

using pyformat::bool_text;

// Exists in the sense of the resource search: any entry, links followed; errors say no.
bool exists_followed(const fs::path& p) {
    // The error_code form keeps a failed lookup, such as an unreadable parent directory, from
    // throwing. Because links are followed, a link whose target is gone counts as absent here,
    // while is_symlink_entry still answers true for it.
    std::error_code ec;
    return fs::exists(p, ec);
}

// Same, with a relative candidate taken from the host's working directory.
bool exists_here(const HostInfo& h, const fs::path& p) {
    // With the working directory "/w" the candidate "a/b" is tested as "/w/a/b". The joined path
    // serves the test alone, so callers still return the candidate as they built it.
    if (p.is_relative()) return exists_followed(fs::path(h.current_dir()) / p);
    return exists_followed(p);
}

bool is_symlink_entry(const fs::path& p) {
    std::error_code ec;
    // symlink_status looks at the entry itself, where status would report on the link's target. On
    // an error the type is none, so the answer is false.
    return fs::is_symlink(fs::symlink_status(p, ec));
}

// Gives texts of the form "[Errno 2] No such file or directory: '/x/y'". The number must be taken
// from errno before any other call can change it, which is why it is passed in.
std::string os_error_text(int err, const fs::path& p) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + pyformat::quote(p.string());
}

// Directory of the program's own code files on a packaged build: the unpack directory
// of a single-file package, else the running executable's directory, links resolved.
fs::path program_files_dir(const HostInfo& h) {
    if (!h.unpack_dir.empty()) return fs::path(h.unpack_dir);
    // The throw is caught in get_resource_path, which logs it and goes on to the next candidate.
    if (h.executable_path.empty()) throw std::runtime_error("the path of the running executable is unknown");
    // canonical requires the executable to exist on disk and throws otherwise. Links are resolved
    // first, so a link in another directory leads to the directory of the real program.
    return fs::canonical(fs::path(h.executable_path)).parent_path();
}

// The order of the tests matters: filesystem_error derives from runtime_error through
// system_error, so the wider type tested first would hide it. Anything outside runtime_error, such
// as a logic_error, is named "exception".
std::string exception_type_name(const std::exception& e) {
    if (dynamic_cast<const fs::filesystem_error*>(&e)) return "filesystem_error";
    if (dynamic_cast<const std::runtime_error*>(&e)) return "runtime_error";
    return "exception";
}

// The first line of a text file (ends at LF, CR LF or a lone CR), decoded as UTF-8.
std::string read_first_line(const fs::path& p) {
    std::error_code ec;
    // Opening a directory as a stream can succeed on some platforms and fail only on the first
    // read, so it is refused here with a fitting error.
    if (fs::is_directory(p, ec)) throw std::runtime_error(os_error_text(EISDIR, p));
    std::ifstream in(p, std::ios::binary);
    // The stream itself carries no error number, so errno supplies it, with ENOENT standing in
    // when errno is 0.
    if (!in) throw std::runtime_error(os_error_text(errno ? errno : ENOENT, p));
    std::string line;
    char c;
    // Reading byte by byte stops at the first line end, so the rest of the file is never decoded
    // or checked. An empty file gives an empty line, not an error.
    while (in.get(c)) {
        if (c == '\n' || c == '\r') break;
        line.push_back(c);
    }
    if (in.bad()) throw std::runtime_error(os_error_text(EIO, p));
    pyformat::require_utf8(line);
    return line;
}

// Works on the ASCII range alone, independent of the locale, so the bytes of multi-byte UTF-8
// characters pass through unchanged.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

Replaceable<ToolRunner>& runner_slot() {
    // A function-local static is built on first use, so a runner may be installed even during the
    // start-up of other static objects. The language makes that first construction thread-safe.
    static Replaceable<ToolRunner> r;
    return r;
}

// Copies one file with its content, permission bits and times; replaces dst.
void copy_with_metadata(const fs::path& src, const fs::path& dst) {
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
    // status follows links, so the bits come from the file whose content was copied, not from a
    // link to it.
    fs::permissions(dst, fs::status(src).permissions(), fs::perm_options::replace);
    struct stat st {};
    if (::stat(src.c_str(), &st) == 0) {
        // The times are set after the content, since writing the content would otherwise leave dst
        // with the current time. _sync_bundle_to_app_support depends on this: a fresh copy has the
        // same modification time as its source and so does not look older. A failure to set the
        // times is not reported.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, dst.c_str(), times, 0);
    }
}

// Merges src into dst: files of the same name are overwritten and files found only in dst stay.
// is_directory follows links, so a linked directory arrives as a real directory with its contents.
void copy_tree_merge(const fs::path& src, const fs::path& dst) {
    fs::create_directories(dst);
    for (const auto& entry : fs::directory_iterator(src)) {
        const fs::path target = dst / entry.path().filename();
        if (entry.is_directory()) copy_tree_merge(entry.path(), target);
        else copy_with_metadata(entry.path(), target);
    }
    // The directory's mode comes last, because a source directory without write permission would
    // otherwise block the files still to be copied into it. A failure to set the mode is ignored.
    std::error_code ec;
    fs::permissions(dst, fs::status(src).permissions(), fs::perm_options::replace, ec);
}

}  // namespace

// All three tests read one copy of the host description, so they cannot mix values from before and
// after a change of host.
bool is_compiled() {
    const HostInfo h = host();
    if (h.frozen) return true;
    if (!h.unpack_dir.empty()) return true;
    return h.compiled_marker;
}

bool compiled() { return host().compiled_marker; }

// On an Apple build the answer is fixed and the host description is not consulted. Elsewhere the
// host's system name decides, and an unknown or empty name falls through to "linux".
std::string get_platform() {
#if defined(__APPLE__)
    return "darwin";  // fixed when the macOS build is made
#endif
    const std::string s = host().system;
    if (s == "Windows") return "windows";
    if (s == "Darwin") return "darwin";
    return "linux";
}

// Tests the host's system name directly instead of get_platform(), so a host described as
// "Windows" gets the flag on an Apple build too.
unsigned long get_creationflags() { return host().system == "Windows" ? CREATE_NO_WINDOW : 0UL; }

// The path is only joined, not created or checked. An empty home gives a path relative to the
// working directory.
fs::path app_support_dir() { return fs::path(host().home) / APP_SUPPORT_SUBDIR; }

// A packaged build tries the program's own files first and then the containing directory; a source
// run tries the directory of argv[0] alone. Each attempt has its own try block, so an error in one
// is logged and the search continues. Joining with an absolute relative_path yields that path
// itself, whatever the base directory.
std::optional<std::string> get_resource_path(const std::string& relative_path) {
    console::LineWriter out(std::cout);
    out << "[LOGGING] get_resource_path() called with: '" << relative_path << "'\n";
    const bool packaged = is_compiled();
    out << "[LOGGING]   is_compiled() = " << bool_text(packaged) << "\n";
    const HostInfo h = host();

    if (packaged) {
        try {
            const std::string candidate = (program_files_dir(h) / relative_path).string();
            out << "[LOGGING]   Checking inside onefile: " << candidate << "\n";
            if (exists_here(h, candidate)) {
                out << "[LOGGING]   [OK] Found in onefile: " << candidate << "\n";
                return candidate;
            }
            out << "[LOGGING]   [X] Not found in onefile\n";
        } catch (const std::exception& e) {
            out << "[LOGGING]   [X] Onefile check failed: " << e.what() << "\n";
        }

        try {
            // containing_dir is used only when the compiled marker is set. A build that counts as
            // packaged through the frozen flag or the unpack directory alone ends this attempt
            // here.
            if (!h.compiled_marker)
                throw std::runtime_error("no containing directory: the compiled-program marker is not present");
            const fs::path candidate = fs::path(h.containing_dir) / relative_path;
            out << "[LOGGING]   Checking near app (compiled containing_dir): " << candidate.string() << "\n";
            out << "[LOGGING]     containing_dir = " << h.containing_dir << "\n";
            if (exists_followed(candidate)) {
                out << "[LOGGING]   [OK] Found near app: " << candidate.string() << "\n";
                if (is_symlink_entry(candidate)) {
                    const fs::path target = fs::read_symlink(candidate);
                    out << "[LOGGING]     This is a symlink -> " << target.string() << "\n";
                    // A relative link target is meant from the link's own directory, so "../x" is
                    // joined to the parent of the candidate. An absolute target replaces the
                    // parent in the join.
                    const fs::path absolute_target = candidate.parent_path() / target;
                    out << "[LOGGING]     Absolute target: " << absolute_target.string() << "\n";
                    out << "[LOGGING]     Target exists: " << bool_text(exists_followed(absolute_target)) << "\n";
                }
                return candidate.string();
            }
            out << "[LOGGING]   [X] Not found near app\n";
        } catch (const std::exception& e) {
            out << "[LOGGING]   [X] Near app check failed: " << e.what() << "\n";
            // Pushes out the trace lines written so far before the text goes to standard error, so
            // the two streams keep their order.
            out.flush();
            std::cerr << "Traceback (most recent call last):\n  get_resource_path\n"
                      << exception_type_name(e) << ": " << e.what() << "\n";
        }
    } else {
        try {
            const fs::path dir = fs::path(h.argv0).parent_path();
            // An argv[0] without a slash has an empty parent, and the name is then used as given:
            // "qvr" with "a.txt" gives "a.txt", while "bin/qvr" gives "bin/a.txt".
            const std::string candidate = dir.empty() ? relative_path : (dir / relative_path).string();
            out << "[LOGGING]   Non-compiled: Checking " << candidate << "\n";
            if (exists_here(h, candidate)) {
                out << "[LOGGING]   [OK] Found: " << candidate << "\n";
                return candidate;
            }
            out << "[LOGGING]   [X] Not found\n";
        } catch (const std::exception& e) {
            out << "[LOGGING]   [X] Check failed: " << e.what() << "\n";
        }
    }

    out << "[LOGGING]   [X] Resource not found anywhere!\n";
    return std::nullopt;
}

// Returns a directory, not the path of an executable. Packaged macOS builds try application
// support marked as GPL, then the bundle, then application support again as the fallback. Other
// packaged builds use the executable's directory, and source runs use the working directory.
std::string get_ffmpeg_path() {
    console::LineWriter out(std::cout);
    out << "[LOGGING] get_ffmpeg_path() called\n";
    const HostInfo h = host();
    out << "[LOGGING]   Host system: " << h.system << "\n";
    const bool packaged = is_compiled();
    out << "[LOGGING]   is_compiled() = " << bool_text(packaged) << "\n";

    if (h.system == "Darwin" && packaged) {
        out << "[LOGGING]   Using macOS compiled path logic with dual-mode support\n";
        const fs::path app_support = app_support_dir();
        const std::string app_support_text = app_support.string();
        out << "[LOGGING]   Checking Application Support for GPL build: " << app_support_text << "\n";
        const fs::path exe_candidate = app_support / "ffmpeg";
        const fs::path version_file = app_support / "ThirdParty" / "VERSION.txt";
        const bool have_exe = exists_followed(exe_candidate);
        const bool have_version = exists_followed(version_file);
        // Both files are needed, because an ffmpeg without VERSION.txt has no stated mode and
        // cannot be accepted as the GPL build.
        if (have_exe && have_version) {
            try {
                const std::string first = pyformat::strip(read_first_line(version_file));
                if (first.rfind("mode=", 0) == 0) {
                    // For the line "mode=GPL " the outer strip leaves "mode=GPL", the text after
                    // the first "=" is "GPL", and lower-casing gives "gpl", which matches. A first
                    // line without the "mode=" prefix falls through to the bundle search.
                    const std::string mode = lower_ascii(pyformat::strip(first.substr(first.find('=') + 1)));
                    out << "[LOGGING]     Application Support FFmpeg mode: " << mode << "\n";
                    if (mode == "gpl") {
                        out << "[LOGGING]   [OK] Using GPL FFmpeg from Application Support: " << app_support_text << "\n";
                        return app_support_text;
                    }
                    out << "[LOGGING]   [!] Found LGPL in Application Support (incorrect) - ignoring, will use bundled\n";
                }
            } catch (const std::exception& e) {
                out << "[LOGGING]   [!] Error reading Application Support VERSION.txt: " << e.what() << "\n";
            }
        } else {
            if (!have_exe) out << "[LOGGING]     ffmpeg not found in Application Support\n";
            if (!have_version) out << "[LOGGING]     VERSION.txt not found in Application Support\n";
        }

        // Reached from every case above that did not return: a file missing, an unreadable version
        // file, or a mode other than "gpl".
        out << "[LOGGING]   No GPL installation found, checking for bundled LGPL FFmpeg...\n";
        const std::optional<std::string> bundle = get_resource_path("ffmpeg_bundle");
        out << "[LOGGING]   bundle_path = " << (bundle ? *bundle : std::string("None")) << "\n";
        if (bundle) {
            const fs::path shipped = fs::path(*bundle) / "ffmpeg";
            out << "[LOGGING]   Checking for ffmpeg executable: " << shipped.string() << "\n";
            const bool shipped_exists = exists_followed(shipped);
            out << "[LOGGING]     Path exists: " << bool_text(shipped_exists) << "\n";
            if (shipped_exists) {
                std::error_code ec;
                out << "[LOGGING]     Is file: " << bool_text(fs::is_regular_file(shipped, ec)) << "\n";
                out << "[LOGGING]     Is executable: " << bool_text(::access(shipped.c_str(), X_OK) == 0) << "\n";
                if (is_symlink_entry(shipped)) {
                    const fs::path target = fs::read_symlink(shipped, ec);
                    out << "[LOGGING]     Is symlink -> " << target.string() << "\n";
                }
            }
            if (exists_followed(shipped)) {
                out << "[LOGGING]   [OK] Using bundled LGPL FFmpeg from app bundle: " << *bundle << "\n";
                return *bundle;
            }
            out << "[LOGGING]   [X] ffmpeg executable not found in bundle\n";
        } else {
            out << "[LOGGING]   [X] ffmpeg_bundle not found\n";
        }

        out << "[LOGGING]   Falling back to Application Support: " << app_support_text << "\n";
        // The returned directory exists afterwards, but nothing here ensures that it holds an
        // ffmpeg.
        fs::create_directories(app_support);  // a failure goes to the caller
        out << "[LOGGING]     Directory exists: " << bool_text(exists_followed(app_support)) << "\n";
        return app_support_text;
    }

    if (packaged) {
        // The running executable's own directory as the operating system reports it.
        fs::path dir;
        if (!h.executable_path.empty()) {
            // Links are not resolved here, unlike in program_files_dir, so the directory is the
            // one named in the host description.
            dir = fs::path(h.executable_path).parent_path();
        } else {
            // With the working directory "/home/u" and argv[0] "./bin/app" the normalised path is
            // "/home/u/bin/app" and the result "/home/u/bin". An absolute argv[0] replaces the
            // working directory in the join.
            dir = (fs::path(h.current_dir()) / h.argv0).lexically_normal().parent_path();
        }
        out << "[LOGGING]   Compiled mode: using executable directory: " << dir.string() << "\n";
        return dir.string();
    }

    const std::string cwd = h.current_dir();
    out << "[LOGGING]   Development mode (source tree): using current working directory: " << cwd << "\n";
    return cwd;
}

// ---- bundle copy ----

void set_tool_runner(ToolRunner runner) {
    // Installing an empty function brings back the default runner, which throws on every run.
    runner_slot().set(std::move(runner));
}

ToolRunner tool_runner() {
    // The caller gets its own copy, so replacing the runner later does not disturb a run already
    // under way.
    if (ToolRunner r = runner_slot().get()) return r;
    return [](const std::vector<std::string>&, double) -> ToolRunResult {
        throw std::runtime_error("no process runner installed");
    };
}

std::optional<std::string> _get_app_bundle_root() {
    const HostInfo h = host();
    if (h.system != "Darwin" || !is_compiled()) return std::nullopt;
    std::error_code ec;
    fs::path p = fs::path(h.argv0);
    if (p.is_relative()) p = fs::path(h.current_dir()) / p;
    // weakly_canonical resolves links in the part of the path that exists and accepts a missing
    // rest. If it fails, the path is cleaned up as text instead.
    fs::path resolved = fs::weakly_canonical(p, ec);
    if (ec) resolved = p.lexically_normal();
    // Climbs from "/Applications/X.app/Contents/MacOS/x" through MacOS and Contents to
    // "/Applications/X.app", so the innermost bundle wins when bundles are nested. The root is its
    // own parent, which ends the loop. A directory named just ".app" has no extension and does not
    // match.
    for (fs::path a = resolved.parent_path();; a = a.parent_path()) {
        if (a.extension() == ".app") return a.string();
        if (a == a.parent_path() || a.empty()) break;
    }
    return std::nullopt;
}

bool _running_from_applications() {
    const auto root = _get_app_bundle_root();
    if (!root) return false;
    if (root->rfind("/Applications", 0) == 0) return true;
    const std::string user_apps = (fs::path(host().home) / "Applications").string();
    return root->rfind(user_apps, 0) == 0;
}

std::optional<std::string> _read_text(const fs::path& path) {
    try {
        std::error_code ec;
        if (fs::is_directory(path, ec)) return std::nullopt;
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream ss;
        ss << in.rdbuf();
        if (in.bad()) return std::nullopt;
        // An empty file yields an empty text, which the version comparison treats as different
        // from nullopt for a missing file.
        std::string text = ss.str();
        pyformat::require_utf8(text);
        return text;
    } catch (...) {
        return std::nullopt;
    }
}

bool _copy_if_exists(const fs::path& src, const fs::path& dst) {
    // A missing source leaves any existing dst untouched.
    if (!exists_followed(src)) return false;
    if (!dst.parent_path().empty()) fs::create_directories(dst.parent_path());
    copy_with_metadata(src, dst);
    if (host().system != "Windows") {
        // Overrides the mode just copied from src, so the result is executable even if the shipped
        // file was not. Changing the mode leaves the modification time as it was copied.
        fs::permissions(dst, static_cast<fs::perms>(0755), fs::perm_options::replace);
    }
    return true;
}

// Gathers five independent reasons for a copy, any one of which is enough, and copies everything
// again when one holds. Errors while creating directories or copying go to the caller, while
// errors in the time and otool checks count as no reason to copy.
std::string _sync_bundle_to_app_support(const fs::path& bundle_path) {
    console::LineWriter out(std::cout);
    const fs::path target = app_support_dir();
    fs::create_directories(target);

    const fs::path src_tp = bundle_path / "ThirdParty";
    const fs::path dst_tp = target / "ThirdParty";
    std::optional<std::string> src_version;
    if (exists_followed(src_tp)) src_version = _read_text(src_tp / "VERSION.txt");
    const std::optional<std::string> dst_version = _read_text(dst_tp / "VERSION.txt");

    const bool ffmpeg_missing = !exists_followed(target / "ffmpeg");
    const bool ffprobe_missing = !exists_followed(target / "ffprobe");
    // Compares the whole texts, so any differing byte counts. Two missing version files are equal,
    // and one missing file against a present one is a change.
    const bool version_changed = src_version != dst_version;

    bool source_newer = false;
    try {
        const fs::path s = bundle_path / "ffmpeg", d = target / "ffmpeg";
        // Strictly newer: copies carry the source's modification time, so equal times mean the
        // copy is current.
        if (exists_followed(s) && exists_followed(d)) source_newer = fs::last_write_time(s) > fs::last_write_time(d);
    } catch (...) {
        source_newer = false;
    }

    bool hardcoded_paths = false;
    if (host().system == "Darwin" && exists_followed(target / "ffprobe")) {
        try {
            // Both output streams are searched, and a match forces a copy even when versions and
            // times agree. With no runner installed the default one throws, and the handler below
            // leaves the decision to the other four reasons.
            const ToolRunResult r = tool_runner()({"otool", "-L", (target / "ffprobe").string()}, 5.0);
            const std::string needle = "/Users/runner/work/";
            if (r.out.find(needle) != std::string::npos || r.err.find(needle) != std::string::npos) {
                hardcoded_paths = true;
                out << "[LOGGING] Detected hardcoded CI paths in existing ffprobe, will replace\n";
            }
        } catch (const std::exception& e) {
            out << "[LOGGING] Could not check for hardcoded paths: " << e.what() << "\n";
        }
    }

    const bool needed = version_changed || ffmpeg_missing || ffprobe_missing || source_newer || hardcoded_paths;
    if (!needed) {
        out << "[LOGGING] FFmpeg in Application Support is up-to-date, skipping copy\n";
        return target.string();
    }
    out << "[LOGGING] Copying FFmpeg from bundle to Application Support (version_changed=" << bool_text(version_changed)
        << ", missing=" << bool_text(ffmpeg_missing || ffprobe_missing) << ", newer=" << bool_text(source_newer)
        << ", hardcoded_paths=" << bool_text(hardcoded_paths) << ")\n";

    // The results are not used: a program absent from the bundle is skipped and an existing copy
    // stays.
    _copy_if_exists(bundle_path / "ffmpeg", target / "ffmpeg");
    _copy_if_exists(bundle_path / "ffprobe", target / "ffprobe");
    for (const auto& entry : fs::directory_iterator(bundle_path)) {
        const std::string name = entry.path().filename().string();
        // Skips hidden entries, including a file named exactly ".dylib", which would pass the
        // suffix test below. For "libx.dylib", ten characters long, that test compares from
        // position 4.
        if (name.empty() || name[0] == '.') continue;
        if (name.size() >= 6 && name.compare(name.size() - 6, 6, ".dylib") == 0)
            _copy_if_exists(entry.path(), target / name);
    }
    // Comes after the programs and libraries: if one of those copies throws, the old VERSION.txt
    // remains, so a version change is still seen on the next call and the copy is tried again.
    if (exists_followed(src_tp)) copy_tree_merge(src_tp, dst_tp);
    fs::create_directories(target / "logs");
    return target.string();
}

}  // namespace qvr::utils
