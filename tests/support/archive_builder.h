#pragma once
// Builds zip / tar / tar.xz / tar.gz archives for tests with libarchive, including
// hostile members (parent steps, absolute paths, links pointing outside, a member
// written through a link).

#include <filesystem>
#include <string>
#include <vector>

namespace qvr::test {

struct ArchiveEntry {
    enum class Type { File, Dir, Symlink, Hardlink };
    Type type = Type::File;
    std::string path;         // stored as given: "a/b", "../x", "/abs" ...
    std::string content;      // File
    std::string link_target;  // Symlink / Hardlink, stored as given
    int mode = 0644;          // permission bits (File / Dir)

    static ArchiveEntry file(std::string path, std::string content, int mode = 0644);
    static ArchiveEntry dir(std::string path, int mode = 0755);
    static ArchiveEntry symlink(std::string path, std::string target);
    static ArchiveEntry hardlink(std::string path, std::string target);
};

enum class ArchiveFormat { Zip, Tar, TarXz, TarGz };

// Writes the entries, in order, as an archive of that format to `out`
// (parent folders created). Throws std::runtime_error on a libarchive failure.
void build_archive(const std::filesystem::path& out, ArchiveFormat format,
                   const std::vector<ArchiveEntry>& entries);
// The same archive as bytes.
std::string archive_bytes(ArchiveFormat format, const std::vector<ArchiveEntry>& entries);

}  // namespace qvr::test
