#pragma once
// Unpacking zip and xz-/gzip-compressed tar archives (libarchive) into an installation
// directory without letting any member, link or link target escape it, and without
// touching the installed files until the whole archive has been read and laid out.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvr {

enum class ArchiveKind { Zip, TarXz, TarGz };

// The file is not an archive of the expected kind, is damaged, unpacks to more than an
// FFmpeg build could, or holds a member that would land or point outside the target.
class BadArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace ffmpegdl {

// What one archive may unpack. The real builds unpack to well under 1 GB and a few
// thousand entries; the byte cap also shrinks with the archive's own size, so that a
// few kilobytes cannot unfold into hundreds of megabytes.
inline constexpr std::uint64_t kMaxArchiveEntries = 20000;
inline constexpr std::uint64_t kMaxUnpackedBytes = 4ull << 30;    // 4 GiB
inline constexpr std::uint64_t kMaxExpansionRatio = 50;           // unpacked : archive size
inline constexpr std::uint64_t kExpansionAllowance = 32ull << 20;  // never refused below 32 MiB
// Links followed while resolving one path through the archive's own links.
inline constexpr int kMaxLinkHops = 40;

// The byte cap for an archive file of that size.
std::uint64_t unpacked_byte_limit(std::uint64_t archive_size);

// ".tar.xz" -> TarXz, ".tar.gz" -> TarGz (tested in this order, case-sensitive),
// anything else -> Zip.
ArchiveKind archive_kind_for_name(const std::string& name);
// ".zip", ".tar.xz", ".tar.gz"
std::string archive_suffix(ArchiveKind kind);

// How a packaged build folder is laid out in the target. The build folder is the first
// top-level directory of the archive (in listing order) whose lower-cased name contains
// "ffmpeg"; the entries of its bin/ (and lib/) go to the top level of the target as
// regular files (links followed inside the archive), and the folder itself is dropped.
struct InstallLayout {
    bool lift_build_folder = true;
    bool lift_libraries = true;                  // lib/ as well as bin/
    bool keep_build_folder_without_bin = false;  // such a folder is installed as unpacked
    std::vector<std::string> never_build_folder; // names never taken as the build folder
};

enum class InstallStep {
    Extracted,        // the whole archive is unpacked and checked (in the staging folder)
    MovingBinaries,   // the build folder has bin/
    MovingLibraries,  // the build folder has lib/ (and libraries are lifted)
    CleanedUp,        // the build folder was dropped and the new files are in place
};
using InstallStepCallback = std::function<void(InstallStep)>;

// Installs an archive into target_dir (created when missing):
//  1. unpacks it into a fresh staging folder beside target_dir (same file system; inside
//     it when the parent cannot take one), reading every member's data whole, so that a
//     damaged member, a path or link leaving the archive root (links resolved through the
//     archive's own members, at most kMaxLinkHops), or more than the caps above is refused
//     before anything of the target changes;
//  2. lays out the build folder in the staging folder (InstallLayout);
//  3. moves each staged top-level entry into target_dir by a rename, an installed entry
//     of the same name being replaced (moved aside, and restored if a later rename fails).
// On any failure target_dir is left as it was and the staging folder is removed.
// Throws BadArchiveError for a bad archive, OSError (strategies_support.h) for a file
// system failure ("[Errno 28] No space left on device: '...'"). Returns the names of
// the archive's top-level entries in first-seen order.
std::vector<std::string> install_archive(const std::string& archive_path, ArchiveKind kind,
                                         const std::string& target_dir, const InstallLayout& layout = {},
                                         const InstallStepCallback& on_step = nullptr);

// The rename by which an install's commit moves entries into place, aside and back; an
// empty function (the default) is ::rename. A test replaces it to make a later rename
// of a commit fail. Same contract as ::rename: 0, or -1 with errno set.
using InstallRename = std::function<int(const char* from, const char* to)>;
void set_install_rename(InstallRename rename);

// install_archive without the build-folder layout: the archive's entries as unpacked.
std::vector<std::string> extract_archive(const std::string& archive_path, ArchiveKind kind,
                                         const std::string& target_dir);

}  // namespace ffmpegdl
}  // namespace qvr
