#pragma once
// Unpacking zip and xz-/gzip-compressed tar archives (libarchive) without letting any
// member, link or link target escape the target directory.

#include <stdexcept>
#include <string>
#include <vector>

namespace qvr {

enum class ArchiveKind { Zip, TarXz, TarGz };

// The file is not an archive of the expected kind, is damaged, or holds a member
// that would land or point outside the target directory.
class BadArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace ffmpegdl {

// ".tar.xz" -> TarXz, ".tar.gz" -> TarGz (tested in this order, case-sensitive),
// anything else -> Zip.
ArchiveKind archive_kind_for_name(const std::string& name);
// ".zip", ".tar.xz", ".tar.gz"
std::string archive_suffix(ArchiveKind kind);

// Unpacks archive_path (read as `kind`) into target_dir (which must exist), keeping
// relative paths and replacing files of the same name. Returns the names of the
// archive's top-level entries, in first-seen order. Throws BadArchiveError for a bad
// archive; other failures (writing) throw std::runtime_error.
std::vector<std::string> extract_archive(const std::string& archive_path, ArchiveKind kind,
                                         const std::string& target_dir);

}  // namespace ffmpegdl
}  // namespace qvr
