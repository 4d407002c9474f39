#include "provisioning/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <set>

namespace fs = std::filesystem;

namespace qvr::ffmpegdl {

ArchiveKind archive_kind_for_name(const std::string& name) {
    auto ends = [&](const std::string& suf) {
        return name.size() >= suf.size() && name.compare(name.size() - suf.size(), suf.size(), suf) == 0;
    };
    if (ends(".tar.xz")) return ArchiveKind::TarXz;
    if (ends(".tar.gz")) return ArchiveKind::TarGz;
    return ArchiveKind::Zip;
}

std::string archive_suffix(ArchiveKind kind) {
    switch (kind) {
        case ArchiveKind::TarXz: return ".tar.xz";
        case ArchiveKind::TarGz: return ".tar.gz";
        case ArchiveKind::Zip: break;
    }
    return ".zip";
}

namespace {

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

std::string err_text(archive* a, const std::string& fallback) {
    const char* s = archive_error_string(a);
    return s && *s ? std::string(s) : fallback;
}

Reader open_reader(const std::string& path, ArchiveKind kind) {
    Reader r(archive_read_new());
    if (!r) throw std::runtime_error("could not create an archive reader");
    if (kind == ArchiveKind::Zip) {
        archive_read_support_format_zip(r.get());
    } else {
        archive_read_support_format_tar(r.get());
        archive_read_support_format_gnutar(r.get());
        if (kind == ArchiveKind::TarXz) {
            archive_read_support_filter_xz(r.get());
        } else {
            archive_read_support_filter_gzip(r.get());
        }
    }
    if (archive_read_open_filename(r.get(), path.c_str(), 65536) != ARCHIVE_OK) {
        throw BadArchiveError(err_text(r.get(), "cannot open archive"));
    }
    return r;
}

// Splits a member path into its components, dropping "." and empty ones. Throws for a
// path that is absolute or holds a parent step.
std::vector<std::string> safe_components(const std::string& raw, const char* what) {
    if (raw.empty()) return {};
    bool absolute = raw[0] == '/' || raw[0] == '\\' ||
                    (raw.size() >= 2 && std::isalpha(static_cast<unsigned char>(raw[0])) && raw[1] == ':');
    if (absolute) {
        throw BadArchiveError(std::string(what) + " '" + raw + "' is an absolute path");
    }
    std::vector<std::string> parts;
    std::string cur;
    auto flush = [&] {
        if (cur == "..") throw BadArchiveError(std::string(what) + " '" + raw + "' leaves the target directory");
        if (!cur.empty() && cur != ".") parts.push_back(cur);
        cur.clear();
    };
    for (char c : raw) {
        if (c == '/' || c == '\\') {
            flush();
        } else {
            cur.push_back(c);
        }
    }
    flush();
    return parts;
}

// A link target relative to the link's own folder must stay inside the root.
void check_symlink_target(const std::vector<std::string>& link_parts, const std::string& raw_path,
                          const std::string& target) {
    if (target.empty()) throw BadArchiveError("link '" + raw_path + "' has an empty target");
    if (target[0] == '/' || target[0] == '\\' ||
        (target.size() >= 2 && std::isalpha(static_cast<unsigned char>(target[0])) && target[1] == ':')) {
        throw BadArchiveError("link '" + raw_path + "' points to the absolute path '" + target + "'");
    }
    std::vector<std::string> stack(link_parts.begin(), link_parts.end() - (link_parts.empty() ? 0 : 1));
    std::string cur;
    auto step = [&] {
        if (cur == "..") {
            if (stack.empty()) {
                throw BadArchiveError("link '" + raw_path + "' points outside the target directory ('" +
                                      target + "')");
            }
            stack.pop_back();
        } else if (!cur.empty() && cur != ".") {
            stack.push_back(cur);
        }
        cur.clear();
    };
    for (char c : target) {
        if (c == '/' || c == '\\') {
            step();
        } else {
            cur.push_back(c);
        }
    }
    step();
}

bool inside(const fs::path& root, const fs::path& p) {
    auto r = root.begin(), re = root.end();
    auto q = p.begin(), qe = p.end();
    for (; r != re; ++r, ++q) {
        if (r->empty()) continue;
        if (q == qe || *q != *r) return false;
    }
    return true;
}

fs::path join(const fs::path& root, const std::vector<std::string>& parts) {
    fs::path p = root;
    for (const auto& s : parts) p /= s;
    return p;
}

struct Member {
    std::vector<std::string> parts;
    std::vector<std::string> hardlink_parts;
    bool is_hardlink = false;
};

// Reads one entry's path, link and type and checks them against the rules.
// Returns false for an entry that is skipped (device, fifo, empty path).
bool examine(archive_entry* e, Member& m) {
    const char* pn = archive_entry_pathname(e);
    std::string raw = pn ? pn : "";
    m.parts = safe_components(raw, "member");
    m.is_hardlink = false;
    m.hardlink_parts.clear();
    if (m.parts.empty()) return false;
    if (const char* hl = archive_entry_hardlink(e)) {
        m.is_hardlink = true;
        m.hardlink_parts = safe_components(hl, "hard link target of");
        if (m.hardlink_parts.empty()) throw BadArchiveError("hard link '" + raw + "' has an empty target");
        return true;
    }
    mode_t type = archive_entry_filetype(e);
    if (type == AE_IFLNK) {
        const char* t = archive_entry_symlink(e);
        check_symlink_target(m.parts, raw, t ? t : "");
        return true;
    }
    return type == AE_IFREG || type == AE_IFDIR;
}

void check_compression(archive* a, ArchiveKind kind) {
    if (kind == ArchiveKind::Zip) return;
    const int want = kind == ArchiveKind::TarXz ? ARCHIVE_FILTER_XZ : ARCHIVE_FILTER_GZIP;
    if (archive_filter_count(a) < 2 || archive_filter_code(a, 0) != want) {
        throw BadArchiveError(kind == ArchiveKind::TarXz ? "not an xz-compressed tar archive"
                                                         : "not a gzip-compressed tar archive");
    }
}

}  // namespace

std::vector<std::string> extract_archive(const std::string& archive_path, ArchiveKind kind,
                                         const std::string& target_dir) {
    // First pass: read every header and refuse the archive before anything is written.
    std::vector<std::string> top;
    {
        Reader r = open_reader(archive_path, kind);
        std::set<std::string> seen;
        std::set<std::string> links;  // member paths that are symbolic links
        archive_entry* e = nullptr;
        Member m;
        bool compression_checked = false;
        for (;;) {
            int rc = archive_read_next_header(r.get(), &e);
            if (rc < ARCHIVE_WARN && rc != ARCHIVE_EOF) throw BadArchiveError(err_text(r.get(), "damaged archive"));
            if (!compression_checked) {
                // The reader also takes an uncompressed tar; the location promised a
                // compressed one, so anything else is the wrong kind of archive.
                compression_checked = true;
                check_compression(r.get(), kind);
            }
            if (rc == ARCHIVE_EOF) break;
            if (!examine(e, m)) continue;
            std::string prefix;
            for (size_t i = 0; i + 1 < m.parts.size(); ++i) {
                prefix += (i ? "/" : "") + m.parts[i];
                if (links.count(prefix)) {
                    throw BadArchiveError("member '" + std::string(archive_entry_pathname(e)) +
                                          "' would be written through the link '" + prefix + "'");
                }
            }
            if (!m.is_hardlink && archive_entry_filetype(e) == AE_IFLNK) {
                std::string joined;
                for (size_t i = 0; i < m.parts.size(); ++i) joined += (i ? "/" : "") + m.parts[i];
                links.insert(joined);
            }
            if (seen.insert(m.parts.front()).second) top.push_back(m.parts.front());
            // Reading the data also verifies checksums and the compressed stream.
            if (archive_read_data_skip(r.get()) < ARCHIVE_WARN) {
                throw BadArchiveError(err_text(r.get(), "damaged archive"));
            }
        }
    }

    const fs::path root = fs::canonical(fs::path(target_dir));
    Reader r = open_reader(archive_path, kind);
    Writer w(archive_write_disk_new());
    if (!w) throw std::runtime_error("could not create an archive writer");
    archive_write_disk_set_options(w.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_UNLINK |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    archive_entry* e = nullptr;
    Member m;
    for (;;) {
        int rc = archive_read_next_header(r.get(), &e);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) throw BadArchiveError(err_text(r.get(), "damaged archive"));
        std::string raw = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
        if (!examine(e, m)) continue;

        fs::path dest = join(root, m.parts);
        // The folder the member lands in, links resolved, must still be inside the root
        // (a link already in the target directory cannot redirect a member).
        std::error_code ec;
        fs::path parent_real = fs::weakly_canonical(dest.parent_path(), ec);
        if (ec || !inside(root, parent_real)) {
            throw BadArchiveError("member '" + raw + "' would be written outside the target directory");
        }
        if (!m.is_hardlink && archive_entry_filetype(e) == AE_IFLNK) {
            fs::path resolved = fs::weakly_canonical(dest.parent_path() / archive_entry_symlink(e), ec);
            if (ec || !inside(root, resolved)) {
                throw BadArchiveError("link '" + raw + "' points outside the target directory");
            }
        }
        archive_entry_set_pathname(e, dest.string().c_str());
        if (m.is_hardlink) {
            fs::path link_dest = join(root, m.hardlink_parts);
            fs::path link_real = fs::weakly_canonical(link_dest, ec);
            if (ec || !inside(root, link_real)) {
                throw BadArchiveError("hard link '" + raw + "' points outside the target directory");
            }
            archive_entry_set_hardlink(e, link_dest.string().c_str());
        }
        archive_entry_set_perm(e, archive_entry_perm(e) & 0777);

        if (archive_write_header(w.get(), e) < ARCHIVE_WARN) {
            throw BadArchiveError("member '" + raw + "' cannot be written: " + err_text(w.get(), "refused"));
        }
        if (archive_entry_size(e) > 0 && !m.is_hardlink) {
            const void* buf = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                int d = archive_read_data_block(r.get(), &buf, &size, &offset);
                if (d == ARCHIVE_EOF) break;
                if (d < ARCHIVE_WARN) throw BadArchiveError(err_text(r.get(), "damaged archive"));
                if (archive_write_data_block(w.get(), buf, size, offset) < ARCHIVE_WARN) {
                    throw std::runtime_error(err_text(w.get(), "write failed") + ": '" + dest.string() + "'");
                }
            }
        }
        if (archive_write_finish_entry(w.get()) < ARCHIVE_WARN) {
            throw std::runtime_error(err_text(w.get(), "write failed") + ": '" + dest.string() + "'");
        }
    }
    if (archive_write_close(w.get()) < ARCHIVE_WARN) {
        throw std::runtime_error(err_text(w.get(), "write failed"));
    }
    return top;
}

}  // namespace qvr::ffmpegdl
