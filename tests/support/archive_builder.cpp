/*
 * Turns a list of entries into a zip or tar archive with libarchive, wholly in memory. The static
 * makers fill in entries, archive_bytes writes them in list order into one buffer, and
 * build_archive puts those bytes in a file. Paths and link targets are handed to libarchive
 * without any check here, and failures surface as std::runtime_error.
 */
#include "support/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace qvr::test {

ArchiveEntry ArchiveEntry::file(std::string path, std::string content, int mode) {
    ArchiveEntry e;
    e.type = Type::File;
    e.path = std::move(path);
    e.content = std::move(content);
    e.mode = mode;
    return e;
}

ArchiveEntry ArchiveEntry::dir(std::string path, int mode) {
    ArchiveEntry e;
    e.type = Type::Dir;
    e.path = std::move(path);
    e.mode = mode;
    return e;
}

ArchiveEntry ArchiveEntry::symlink(std::string path, std::string target) {
    ArchiveEntry e;
    e.type = Type::Symlink;
    e.path = std::move(path);
    e.link_target = std::move(target);
    e.mode = 0777;
    return e;
}

ArchiveEntry ArchiveEntry::hardlink(std::string path, std::string target) {
    ArchiveEntry e;
    e.type = Type::Hardlink;
    e.path = std::move(path);
    e.link_target = std::move(target);
    return e;
}

// Sets up format and filter first, then opens the output, then writes a header and any data per
// entry, and closes at the end. libarchive expects this order. The smart pointers free the handle
// and the entries also when check throws.
std::string archive_bytes(ArchiveFormat format, const std::vector<ArchiveEntry>& entries) {
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    // libarchive's codes fall below zero as they get worse, so warnings pass here and only
    // ARCHIVE_FAILED and ARCHIVE_FATAL throw.
    auto check = [&](int rc, const char* what) {
        if (rc < ARCHIVE_WARN) {
            const char* s = archive_error_string(a.get());
            throw std::runtime_error(std::string(what) + ": " + (s ? s : "libarchive error"));
        }
    };
    switch (format) {
        case ArchiveFormat::Zip:
            check(archive_write_set_format_zip(a.get()), "zip format");
            break;
        case ArchiveFormat::Tar:
            // Restricted pax writes plain ustar headers and adds pax extensions only for entries
            // that need them.
            check(archive_write_set_format_pax_restricted(a.get()), "tar format");
            break;
        case ArchiveFormat::TarXz:
            check(archive_write_set_format_pax_restricted(a.get()), "tar format");
            // The filter compresses the tar stream as a whole, so it is added on top of the same
            // tar format.
            check(archive_write_add_filter_xz(a.get()), "xz filter");
            break;
        case ArchiveFormat::TarGz:
            check(archive_write_set_format_pax_restricted(a.get()), "tar format");
            check(archive_write_add_filter_gzip(a.get()), "gzip filter");
            break;
    }
    // Large enough for any test archive; libarchive reports the bytes used.
    std::string buf(16 * 1024 * 1024, '\0');
    size_t used = 0;
    // libarchive keeps pointers to both buf and used, so buf must not be resized before the close.
    // An archive that outgrows the buffer fails in a write and throws.
    check(archive_write_open_memory(a.get(), buf.data(), buf.size(), &used), "open");
    for (const ArchiveEntry& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> ent(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(ent.get(), e.path.c_str());
        // A fixed time keeps the clock out of the entry headers.
        archive_entry_set_mtime(ent.get(), 1700000000, 0);
        switch (e.type) {
            case ArchiveEntry::Type::File:
                archive_entry_set_filetype(ent.get(), AE_IFREG);
                archive_entry_set_perm(ent.get(), e.mode);
                // The header carries the size, so it must be known before the header is written;
                // data beyond it would not be stored.
                archive_entry_set_size(ent.get(), static_cast<la_int64_t>(e.content.size()));
                break;
            case ArchiveEntry::Type::Dir:
                archive_entry_set_filetype(ent.get(), AE_IFDIR);
                archive_entry_set_perm(ent.get(), e.mode);
                break;
            case ArchiveEntry::Type::Symlink:
                archive_entry_set_filetype(ent.get(), AE_IFLNK);
                archive_entry_set_perm(ent.get(), 0777);
                archive_entry_set_symlink(ent.get(), e.link_target.c_str());
                break;
            case ArchiveEntry::Type::Hardlink:
                // A hard link is a regular file entry that names another member and carries no
                // data, hence size 0. The entry's own mode is not used.
                archive_entry_set_filetype(ent.get(), AE_IFREG);
                archive_entry_set_perm(ent.get(), 0644);
                archive_entry_set_hardlink(ent.get(), e.link_target.c_str());
                archive_entry_set_size(ent.get(), 0);
                break;
        }
        check(archive_write_header(a.get(), ent.get()), "header");
        if (e.type == ArchiveEntry::Type::File && !e.content.empty()) {
            // On success this returns a byte count rather than a status, so a negative result is
            // passed to check as ARCHIVE_FATAL to throw with libarchive's message.
            if (archive_write_data(a.get(), e.content.data(), e.content.size()) < 0) {
                check(ARCHIVE_FATAL, "data");
            }
        }
    }
    // Closing writes what is still pending, such as the zip central directory or the end of a
    // compressed stream. Only then is used final, so the buffer is cut afterwards.
    check(archive_write_close(a.get()), "close");
    buf.resize(used);
    return buf;
}

void build_archive(const std::filesystem::path& out, ArchiveFormat format,
                   const std::vector<ArchiveEntry>& entries) {
    // The bytes are complete before the file is opened, so a libarchive failure leaves an existing
    // file at that path untouched.
    const std::string bytes = archive_bytes(format, entries);
    if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path());
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + out.string());
}

}  // namespace qvr::test
