/*
 * Unpacks a zip, tar.xz or tar.gz into a staging folder and moves the result into the target by
 * renames, so that a damaged archive is found before installed files change. install_archive
 * drives the Installer in a fixed order: unpack fills the staging tree and the node map, lay_out
 * turns them into a list of top-level names with their sources, and commit carries that list out.
 * The node map is the shared record: link resolution, link creation and the choice of a build
 * folder all read it. Archive faults throw BadArchiveError and system failures throw OSError, and
 * on either the Staging object removes its folder.
 */
#include "provisioning/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "platform/replaceable.h"
#include "provisioning/confined_fs.h"
#include "provisioning/strategies_support.h"

namespace fs = std::filesystem;

namespace qvr::ffmpegdl {

// Goes by the exact, case-sensitive end of the name, and anything unmatched counts as zip:
// "a.tar.xz" gives TarXz, while "a.TAR.XZ" and "a.tar.xz.part" both give Zip.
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

// Lets the unique_ptr free the reader on each way out, including the throws between opening the
// archive and reading its last member.
struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

// libarchive may have no text for an error, so a null or empty string is replaced by the caller's
// wording.
std::string err_text(archive* a, const std::string& fallback) {
    const char* s = archive_error_string(a);
    return s && *s ? std::string(s) : fallback;
}

// Enables just the formats and the one filter that belong to the expected kind, so that another
// kind of archive fails to open or read. The error text belongs to the reader and is copied into
// the exception before the reader is freed.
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
    // Leaves early because the test below looks at raw[0]. The caller decides what an empty list
    // means: unpack skips such a member but refuses such a hard link target.
    if (raw.empty()) return {};
    bool absolute = raw[0] == '/' || raw[0] == '\\' ||
                    (raw.size() >= 2 && std::isalpha(static_cast<unsigned char>(raw[0])) && raw[1] == ':');
    if (absolute) {
        throw BadArchiveError(std::string(what) + " '" + raw + "' is an absolute path");
    }
    std::vector<std::string> parts;
    std::string cur;
    // Ends one component. "./ff//bin/" gives {ff, bin}; "a/../b" throws, although it would stay
    // inside the root, because parent steps are not resolved here. The backslash separates too, so
    // "a\..\b" is refused in the same way.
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

bool is_absolute_text(const std::string& t) {
    return !t.empty() && (t[0] == '/' || t[0] == '\\' ||
                          (t.size() >= 2 && std::isalpha(static_cast<unsigned char>(t[0])) && t[1] == ':'));
}

// Keeps empty, "." and ".." components, unlike safe_components, because resolve interprets them:
// "../lib/x" gives {.., lib, x}. For a key made by join_key it simply gives the components back.
std::vector<std::string> split_link(const std::string& t) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : t) {
        if (c == '/' || c == '\\') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    parts.push_back(cur);
    return parts;
}

// Builds the key form used by nodes_ and implicit_dirs_ from the first n components: {a, b, c}
// with n = 2 gives "a/b", and n = 0 gives the empty key that stands for the root.
std::string join_key(const std::vector<std::string>& parts, size_t n) {
    std::string k;
    for (size_t i = 0; i < n && i < parts.size(); ++i) {
        if (i) k += '/';
        k += parts[i];
    }
    return k;
}
std::string join_key(const std::vector<std::string>& parts) { return join_key(parts, parts.size()); }

void check_compression(archive* a, ArchiveKind kind) {
    if (kind == ArchiveKind::Zip) return;
    const int want = kind == ArchiveKind::TarXz ? ARCHIVE_FILTER_XZ : ARCHIVE_FILTER_GZIP;
    // libarchive counts the plain byte source as a filter as well, so an uncompressed tar has a
    // count of 1 and a compressed one at least 2, with the compression at index 0.
    if (archive_filter_count(a) < 2 || archive_filter_code(a, 0) != want) {
        throw BadArchiveError(kind == ArchiveKind::TarXz ? "not an xz-compressed tar archive"
                                                         : "not a gzip-compressed tar archive");
    }
}

// One member of the archive as it stands after the whole archive was read (a later
// member of the same path replaces an earlier one).
struct Node {
    enum Kind { File, Dir, Symlink, Hardlink };
    Kind kind = File;
    std::string raw;                // path as stored, for messages
    // A symbolic target is kept unsplit, since it counts from the link's own folder and is written
    // back unchanged. A hard link target counts from the archive root and is therefore stored as
    // checked components.
    std::string link;               // Symlink: target as stored
    std::vector<std::string> hard;  // Hardlink: target path
    // Read back for folders, whose mode is applied at the end of make_links; a file gets its mode
    // from the archive entry while it is written.
    mode_t perm = 0644;
};

// The staging folder: removed with everything in it when the object goes, whatever
// happened in between.
class Staging {
public:
    // The target must already exist, because its device number decides where staging may go:
    // commit works by rename, which fails between file systems.
    explicit Staging(const fs::path& target) {
        fs::path abs = fs::absolute(target).lexically_normal();
        // A trailing slash leaves an empty file name, so "/opt/ff/" is cut to "/opt/ff"; otherwise
        // the parent taken below would be the target itself.
        if (abs.filename().empty()) abs = abs.parent_path();
        struct stat tst {};
        if (::stat(abs.c_str(), &tst) != 0) throw OSError(errno, abs.string());
        auto attempt = [&](const fs::path& pattern) {
            // mkdtemp writes the chosen name over the X characters, so it needs this writable
            // copy, which afterwards holds the real path.
            std::string s = pattern.string();
            if (!::mkdtemp(s.data())) return false;
            struct stat sst {};
            if (::stat(s.c_str(), &sst) == 0 && sst.st_dev == tst.st_dev) {
                dir_ = s;
                return true;
            }
            ::rmdir(s.c_str());
            return false;
        };
        // Beside the target when its parent takes one on the same file system, else inside.
        const fs::path inside = abs / ".qvr-staging-XXXXXX";
        // For the target "/opt/ff" the first try is a hidden folder in "/opt" whose name starts
        // with ".ff.qvr-staging-". The second covers a parent that is not writable or a target
        // that is itself a mount point.
        if (!attempt(abs.parent_path() / ("." + abs.filename().string() + ".qvr-staging-XXXXXX")) &&
            !attempt(inside)) {
            throw OSError(errno ? errno : EACCES, inside.string());
        }
    }
    ~Staging() {
        // The error_code form keeps a failed removal from throwing out of the destructor, which
        // may be running while another exception is on its way.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A copy would remove the same folder a second time, possibly while the first object's users
    // still need it.
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
};

// Carries one installation through unpack, lay_out and commit, each called once and in that order,
// since each works on what the one before left behind. The folder of the Staging object passed in
// must exist until commit has returned.
class Installer {
public:
    Installer(const std::string& archive_path, ArchiveKind kind, const fs::path& target, const Staging& staging)
        : archive_path_(archive_path), kind_(kind), target_(target), stage_(staging.dir()) {
        // "root" takes the unpacked tree, "lift" the copies made for linked files, and "old" the
        // installed entries that commit moves aside. Keeping them apart means that names from the
        // archive cannot clash with the numbered names in the other two.
        for (const char* sub : {"root", "lift", "old"}) {
            if (::mkdir((stage_ / sub).c_str(), 0700) != 0) throw OSError(errno, (stage_ / sub).string());
        }
        root_ = confined::open_folder((stage_ / "root").string());
        lift_ = confined::open_folder((stage_ / "lift").string());
    }

    std::vector<std::string> unpack();
    void lay_out(const InstallLayout& layout, const InstallStepCallback& on_step, bool& dropped_build_folder);
    void commit();

private:
    // One planned move: name is the entry's name directly below the target, src its staged path.
    struct Item {
        std::string name;
        fs::path src;
    };

    confined::Fd folder_for(const std::vector<std::string>& parts, size_t n, const std::string& raw);
    void write_file_member(archive* r, archive_entry* e, const std::vector<std::string>& parts,
                           const std::string& raw);
    void make_links();
    std::vector<std::string> resolve(std::vector<std::string> stack, const std::vector<std::string>& rel,
                                     const std::string& raw) const;
    Node::Kind kind_of(const std::string& key, bool& present) const;
    fs::path staged(const std::vector<std::string>& parts) const { return stage_ / "root" / join_key(parts); }
    void lift_folder(const std::vector<std::string>& folder);
    void plan(const std::string& name, const fs::path& src);

    std::string archive_path_;
    ArchiveKind kind_;
    fs::path target_;
    fs::path stage_;
    confined::Fd root_;
    confined::Fd lift_;
    // Keyed by the cleaned path, such as "ff/bin/ffmpeg", so differently written paths of one
    // member meet in one node.
    std::map<std::string, Node> nodes_;
    // Parents of members, recorded because an archive may hold "ff/bin/x" without listing "ff" or
    // "ff/bin" itself.
    std::set<std::string> implicit_dirs_;
    // First path components in the order of their first appearance; this is what install_archive
    // returns.
    std::vector<std::string> top_;
    std::vector<Item> plan_;
    // Names the copies in "lift" by number, so a file from bin and one of the same name from lib
    // do not overwrite each other there.
    int lifted_ = 0;
    std::uint64_t limit_ = 0;
    // Counts data over all file members. It stays at or below limit_ between members, so limit_ -
    // unpacked_ does not wrap around.
    std::uint64_t unpacked_ = 0;
};

// Walks down from the staging root one component at a time, creating what is missing, and returns
// a descriptor of the folder made of the first n parts. Each step opens relative to the folder
// just opened and refuses a link, so the walk cannot be led out of the tree.
confined::Fd Installer::folder_for(const std::vector<std::string>& parts, size_t n, const std::string& raw) {
    confined::Fd cur;
    int at = root_.get();
    for (size_t i = 0; i < n; ++i) {
        const std::string shown = staged(std::vector<std::string>(parts.begin(), parts.begin() + i + 1)).string();
        if (::mkdirat(at, parts[i].c_str(), 0755) != 0 && errno != EEXIST) throw OSError(errno, shown);
        int fd = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // These two codes mean that the name exists as something other than a folder, for
            // example when "a" was written as a file and "a/b" follows. That is a fault of the
            // archive, not of the system.
            if (errno == ENOTDIR || errno == ELOOP) {
                throw BadArchiveError("member '" + raw + "' lies below '" + join_key(parts, i + 1) +
                                      "', which the archive holds as a file");
            }
            throw OSError(errno, shown);
        }
        // The next folder is already open at this point, so the parent's descriptor may be given
        // up; at must then be taken from the new one.
        cur = confined::Fd(fd);
        at = cur.get();
    }
    // With n = 0 the member lies directly in the root. The root is opened afresh so that the
    // caller gets a descriptor of its own and root_ stays open.
    if (!cur) {
        int fd = ::openat(root_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw OSError(errno, (stage_ / "root").string());
        cur = confined::Fd(fd);
    }
    return cur;
}

void Installer::write_file_member(archive* r, archive_entry* e, const std::vector<std::string>& parts,
                                  const std::string& raw) {
    const std::string shown = staged(parts).string();
    confined::Fd dir = folder_for(parts, parts.size() - 1, raw);
    const std::string& name = parts.back();
    auto st = confined::entry_status(dir.get(), name, shown);
    if (st && S_ISDIR(st->st_mode)) {
        throw BadArchiveError("member '" + raw + "' is a file where the archive also holds a folder");
    }
    // A repeated member replaces the earlier one. The old file is removed rather than overwritten,
    // so that O_EXCL below can insist on creating a new file.
    if (st && ::unlinkat(dir.get(), name.c_str(), 0) != 0) throw OSError(errno, shown);
    int raw_fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw_fd < 0) throw OSError(errno, shown);
    confined::Fd out(raw_fd);

    // The data is read whole: that decompresses it and checks its checksum, so a damaged
    // member is found before anything of the target changes.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(e)) > limit_ - unpacked_) {
        // Refuses by the declared size before any data is read: with a limit of 1000 and 900 used,
        // a member declaring 200 stops here. A member without a declared size is caught by the
        // running count below.
        throw BadArchiveError("the archive unpacks to more than " + std::to_string(limit_) + " bytes");
    }
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t end = 0;
    for (;;) {
        int d = archive_read_data_block(r, &buf, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        // A checksum that does not match is only a warning to libarchive ("ZIP bad CRC").
        if (d != ARCHIVE_OK) throw BadArchiveError(err_text(r, "damaged archive"));
        // Counted before writing, so a block that crosses the limit does not reach the disk.
        unpacked_ += size;
        if (unpacked_ > limit_) {
            throw BadArchiveError("the archive unpacks to more than " + std::to_string(limit_) + " bytes");
        }
        const char* p = static_cast<const char*>(buf);
        size_t left = size;
        // Blocks carry their own offset and may leave gaps in a sparse file, hence pwrite at a
        // position. A short write continues with the rest: 4096 bytes of which 1000 were taken go
        // on at offset + 1000 with 3096 left.
        la_int64_t at = offset;
        while (left > 0) {
            ssize_t n = ::pwrite(out.get(), p, left, at);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw OSError(errno, shown);
            }
            p += n;
            left -= static_cast<size_t>(n);
            at += n;
        }
        end = std::max(end, at);
    }
    // A sparse file can end in a gap for which no block arrives. With data up to 1000 and a
    // declared size of 4096, the file is extended to 4096.
    const la_int64_t want = archive_entry_size_is_set(e) ? std::max<la_int64_t>(archive_entry_size(e), end) : end;
    if (want > end && ::ftruncate(out.get(), want) != 0) throw OSError(errno, shown);
    // The file was created with 0600 and gets its real mode now. fchmod ignores the umask, and the
    // mask 0777 drops the set-user-ID, set-group-ID and sticky bits.
    if (::fchmod(out.get(), archive_entry_perm(e) & 0777) != 0) throw OSError(errno, shown);
    if (archive_entry_mtime_is_set(e)) {
        struct timespec ts[2];
        ts[0].tv_sec = 0;
        // Leaves the access time as it is; only the modification time comes from the archive.
        ts[0].tv_nsec = UTIME_OMIT;
        ts[1].tv_sec = archive_entry_mtime(e);
        ts[1].tv_nsec = archive_entry_mtime_nsec(e);
        ::futimens(out.get(), ts);  // times are a courtesy; a refusal is no failure
    }
    // Closed by hand so that a write error reported as late as close still fails the member.
    if (::close(out.release()) != 0) throw OSError(errno, shown);
}

// Reads the archive once from start to end, writing files and folders as they come and merely
// noting links. The links are checked against the complete node map afterwards and then created,
// because a later member may still replace what a link or its target names.
std::vector<std::string> Installer::unpack() {
    struct stat ast {};
    if (::stat(archive_path_.c_str(), &ast) != 0) throw OSError(errno, archive_path_);
    limit_ = unpacked_byte_limit(static_cast<std::uint64_t>(ast.st_size));

    Reader r = open_reader(archive_path_, kind_);
    std::set<std::string> seen_top;
    bool compression_checked = false;
    std::uint64_t entries = 0;
    archive_entry* e = nullptr;
    for (;;) {
        int rc = archive_read_next_header(r.get(), &e);
        // A header that only carries a warning is accepted here, whereas the data loops treat a
        // warning as damage.
        if (rc < ARCHIVE_WARN && rc != ARCHIVE_EOF) throw BadArchiveError(err_text(r.get(), "damaged archive"));
        if (!compression_checked) {
            // The reader also takes an uncompressed tar; the location promised a
            // compressed one, so anything else is the wrong kind of archive.
            compression_checked = true;
            check_compression(r.get(), kind_);
        }
        if (rc == ARCHIVE_EOF) break;
        if (++entries > kMaxArchiveEntries) {
            throw BadArchiveError("the archive holds more than " + std::to_string(kMaxArchiveEntries) + " entries");
        }
        const char* pn = archive_entry_pathname(e);
        const std::string raw = pn ? pn : "";
        const std::vector<std::string> parts = safe_components(raw, "member");
        // Entries such as "./" name the root itself and leave nothing to create.
        if (parts.empty()) continue;

        Node node;
        node.raw = raw;
        node.perm = archive_entry_perm(e) & 0777;
        const mode_t type = archive_entry_filetype(e);
        // Asked before the file type, because libarchive can report a hard link in a tar as a
        // regular file too, and it would then be written as an empty one.
        if (const char* hl = archive_entry_hardlink(e)) {
            node.kind = Node::Hardlink;
            node.hard = safe_components(hl, "hard link target of");
            if (node.hard.empty()) throw BadArchiveError("hard link '" + raw + "' has an empty target");
        } else if (type == AE_IFLNK) {
            node.kind = Node::Symlink;
            const char* t = archive_entry_symlink(e);
            node.link = t ? t : "";
            if (node.link.empty()) throw BadArchiveError("link '" + raw + "' has an empty target");
            if (is_absolute_text(node.link)) {
                throw BadArchiveError("link '" + raw + "' points to the absolute path '" + node.link + "'");
            }
        } else if (type == AE_IFDIR) {
            node.kind = Node::Dir;
        } else if (type == AE_IFREG) {
            node.kind = Node::File;
        } else {
            continue;  // devices, fifos and sockets are not unpacked
        }
        if (seen_top.insert(parts.front()).second) top_.push_back(parts.front());

        const std::string key = join_key(parts);
        auto old = nodes_.find(key);
        // A repeated path may change between file and link, where the later one wins, but not
        // between folder and non-folder, since members may already lie below the folder.
        if (old != nodes_.end() && (old->second.kind == Node::Dir) != (node.kind == Node::Dir)) {
            throw BadArchiveError("member '" + raw + "' stands where the archive also holds a " +
                                  (old->second.kind == Node::Dir ? "folder" : "file"));
        }
        // For "ff/bin/x" this records "ff" and "ff/bin".
        for (size_t i = 1; i < parts.size(); ++i) implicit_dirs_.insert(join_key(parts, i));

        if (node.kind == Node::File) {
            write_file_member(r.get(), e, parts, raw);
        } else {
            // Created at once, so that a folder without members also exists in the staging tree.
            if (node.kind == Node::Dir) folder_for(parts, parts.size(), raw);
            // Links are made once the whole archive is known; their data is read all the same.
            const void* buf = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                int d = archive_read_data_block(r.get(), &buf, &size, &offset);
                if (d == ARCHIVE_EOF) break;
                if (d != ARCHIVE_OK) throw BadArchiveError(err_text(r.get(), "damaged archive"));
            }
        }
        nodes_[key] = std::move(node);
    }

    // Nothing may be written through a link or below a file, and every link must resolve
    // inside the archive root, through the archive's own links.
    for (const auto& [key, node] : nodes_) {
        const std::vector<std::string> parts = split_link(key);
        // Checks each proper parent of the key: for "a/b/c" these are "a" and "a/b". A parent
        // without a node is an implicit folder and passes. This catches what the order of members
        // hid, such as "a/b" being written before "a" arrives as a link.
        for (size_t i = 1; i < parts.size(); ++i) {
            auto up = nodes_.find(join_key(parts, i));
            if (up != nodes_.end() && up->second.kind != Node::Dir) {
                throw BadArchiveError("member '" + node.raw + "' would be written through the " +
                                      (up->second.kind == Node::File ? "file '" : "link '") + up->second.raw + "'");
            }
        }
        if (node.kind == Node::Symlink) {
            std::vector<std::string> parent(parts.begin(), parts.end() - 1);
            // Called for its exceptions alone. A link "ff/lib/x" to "../y" starts at {ff, lib} and
            // ends at "ff/y"; whether that path exists in the archive is not asked here.
            resolve(parent, split_link(node.link), node.raw);
        } else if (node.kind == Node::Hardlink) {
            std::string t = join_key(node.hard);
            // Follows hard links that name other hard links until a real file is reached. The hop
            // count ends a ring such as a to b to a, and make_links relies on this check for its
            // own unbounded loop.
            for (int hops = 0;; ++hops) {
                auto it = nodes_.find(t);
                if (hops > kMaxLinkHops || it == nodes_.end() ||
                    (it->second.kind != Node::File && it->second.kind != Node::Hardlink)) {
                    throw BadArchiveError("hard link '" + node.raw + "' does not name a file of the archive");
                }
                if (it->second.kind == Node::File) break;
                t = join_key(it->second.hard);
            }
        }
    }
    make_links();
    return top_;
}

// Resolves rel from the folder `stack` through the archive's own links; a step above
// the root, an absolute link or too many links makes the archive bad.
std::vector<std::string> Installer::resolve(std::vector<std::string> stack, const std::vector<std::string>& rel,
                                            const std::string& raw) const {
    std::deque<std::string> todo(rel.begin(), rel.end());
    int hops = 0;
    while (!todo.empty()) {
        const std::string c = todo.front();
        todo.pop_front();
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            // The empty stack is the archive root, so one more step up would leave it.
            if (stack.empty()) throw BadArchiveError("link '" + raw + "' points outside the target directory");
            stack.pop_back();
            continue;
        }
        stack.push_back(c);
        auto it = nodes_.find(join_key(stack));
        if (it != nodes_.end() && it->second.kind == Node::Symlink) {
            if (++hops > kMaxLinkHops) {
                throw BadArchiveError("link '" + raw + "' goes through more than " + std::to_string(kMaxLinkHops) +
                                      " links");
            }
            if (is_absolute_text(it->second.link)) {
                throw BadArchiveError("link '" + raw + "' points to the absolute path '" + it->second.link + "'");
            }
            // The link's own name comes off, because its target counts from the folder holding it,
            // and the target's components go in front of those still to do. If "ff/bin" links to
            // "tools/v1", then "ff/bin/ffmpeg" becomes "ff/tools/v1/ffmpeg".
            stack.pop_back();
            const std::vector<std::string> more = split_link(it->second.link);
            todo.insert(todo.begin(), more.begin(), more.end());
        }
    }
    return stack;
}

// Runs after the checks in unpack and depends on them: parents are known to be folders and hard
// link chains to end at a file. Existing entries of the same path, left by an earlier member, are
// removed first.
void Installer::make_links() {
    // Hard links first (their targets are files already written), then symbolic links.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& [key, node] : nodes_) {
            if (node.kind != (pass == 0 ? Node::Hardlink : Node::Symlink)) continue;
            const std::vector<std::string> parts = split_link(key);
            const std::string shown = staged(parts).string();
            confined::Fd dir = folder_for(parts, parts.size() - 1, node.raw);
            auto st = confined::entry_status(dir.get(), parts.back(), shown);
            if (st && ::unlinkat(dir.get(), parts.back().c_str(), 0) != 0) throw OSError(errno, shown);
            if (pass == 0) {
                // Goes straight to the file at the end of the chain, because nodes_ is walked in
                // key order and a hard link in between may not have been created yet.
                std::string t = join_key(node.hard);
                while (nodes_.at(t).kind == Node::Hardlink) t = join_key(nodes_.at(t).hard);
                if (::linkat(root_.get(), t.c_str(), dir.get(), parts.back().c_str(), 0) != 0) {
                    throw OSError(errno, shown);
                }
            } else if (::symlinkat(node.link.c_str(), dir.get(), parts.back().c_str()) != 0) {
                throw OSError(errno, shown);
            }
        }
    }
    // Folder modes last, so that a read-only folder did not stop its own members; the
    // owner keeps write access so that the folder can still be moved and removed.
    for (const auto& [key, node] : nodes_) {
        if (node.kind != Node::Dir) continue;
        const std::string shown = staged(split_link(key)).string();
        // O_NOFOLLOW guards just the last component here; that the parents are folders was
        // established in unpack.
        int fd = ::openat(root_.get(), key.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) throw OSError(errno, shown);
        confined::Fd d(fd);
        // A folder stored as 0555 ends up as 0755.
        if (::fchmod(d.get(), node.perm | 0700) != 0) throw OSError(errno, shown);
    }
}

// Looks the key up as it stands, without following links, so callers that need the final kind
// resolve first. A hard link counts as a file and the empty key as the root folder; when present
// comes back false, the returned kind means nothing.
Node::Kind Installer::kind_of(const std::string& key, bool& present) const {
    present = true;
    auto it = nodes_.find(key);
    if (it != nodes_.end()) return it->second.kind == Node::Hardlink ? Node::File : it->second.kind;
    if (key.empty() || implicit_dirs_.count(key)) return Node::Dir;
    present = false;
    return Node::File;
}

// Keeps one item per name, so commit does not move two sources to the same place.
void Installer::plan(const std::string& name, const fs::path& src) {
    for (auto& item : plan_) {
        if (item.name == name) {
            item.src = src;  // a later source of the same name wins
            return;
        }
    }
    plan_.push_back({name, src});
}

// Every entry of the folder goes to the top level as a regular file: a link is
// followed inside the archive and its target's content taken.
void Installer::lift_folder(const std::vector<std::string>& folder) {
    const std::string folder_key = join_key(folder);
    // The folder passed in has already been through resolve, so refusing a link at its end does
    // not shut out a linked bin or lib.
    int fd = ::openat(root_.get(), folder_key.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw OSError(errno, staged(folder).string());
    confined::Fd dir(fd);
    for (const std::string& name : confined::list_names(dir.get(), staged(folder).string())) {
        std::vector<std::string> entry = folder;
        entry.push_back(name);
        const std::string shown = staged(entry).string();
        // Resolved from the root with the full path, which follows a link at the entry itself as
        // well as in its target's path.
        const std::vector<std::string> real = resolve({}, entry, join_key(entry));
        bool present = false;
        const Node::Kind k = kind_of(join_key(real), present);
        // A link whose target is not in the archive fails as missing, and a subfolder, direct or
        // linked, fails as a folder; the whole installation then stops before the target is
        // touched.
        if (!present) throw OSError(ENOENT, shown);
        if (k == Node::Dir) throw OSError(EISDIR, shown);
        auto own = nodes_.find(join_key(entry));
        // A plain file can be moved from where it lies. Links and hard links are copied instead: a
        // link's relative target would no longer fit at the top level, and the copy gives each
        // name its own file.
        if (real == entry && own != nodes_.end() && own->second.kind == Node::File) {
            plan(name, staged(entry));
            continue;
        }
        confined::Fd src = confined::open_below(root_.get(), join_key(real), O_RDONLY, shown);
        struct stat st {};
        if (::fstat(src.get(), &st) != 0) throw OSError(errno, shown);
        const std::string copy = std::to_string(lifted_++);
        confined::copy_file_to(src.get(), st, lift_.get(), copy, st.st_mode & 0777, false, shown);
        plan(name, stage_ / "lift" / copy);
    }
}

// Picks at most one build folder and plans the rest of the top level unchanged. The contents of
// bin and lib are planned afterwards, so a lifted file takes the place of a top-level entry of the
// same name. Nothing in the target changes here.
void Installer::lay_out(const InstallLayout& layout, const InstallStepCallback& on_step, bool& dropped) {
    dropped = false;
    std::optional<std::string> build;
    const std::vector<std::string> listing = confined::list_names(root_.get(), (stage_ / "root").string());
    if (layout.lift_build_folder) {
        for (const std::string& name : listing) {
            auto it = nodes_.find(name);
            // Takes a folder the archive lists or one implied by its members; a link to a folder
            // does not qualify.
            const bool is_dir = it == nodes_.end() ? implicit_dirs_.count(name) > 0 : it->second.kind == Node::Dir;
            if (!is_dir) continue;
            // The excluded names are compared exactly, while the search for "ffmpeg" below ignores
            // case, so "FFmpeg-build" is found.
            if (std::find(layout.never_build_folder.begin(), layout.never_build_folder.end(), name) !=
                layout.never_build_folder.end()) {
                continue;
            }
            std::string low = name;
            for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (low.find("ffmpeg") != std::string::npos) {
                build = name;
                break;
            }
        }
    }
    for (const std::string& name : listing) {
        if (build && name == *build) continue;
        plan(name, staged({name}));
    }
    if (!build) return;

    // Asks just whether the name exists below the build folder, of whatever kind; folder_of then
    // insists on a folder and throws otherwise.
    auto holds = [&](const std::string& sub) {
        bool present = false;
        kind_of(*build + "/" + sub, present);
        return present;
    };
    // An entry named bin or lib that is not a folder (or a link to one) fails like a
    // listing of it would.
    auto folder_of = [&](const std::string& sub) {
        const std::vector<std::string> real = resolve({}, {*build, sub}, *build + "/" + sub);
        bool present = false;
        if (kind_of(join_key(real), present) != Node::Dir || !present) {
            throw OSError(present ? ENOTDIR : ENOENT, staged({*build, sub}).string());
        }
        return real;
    };
    auto bin_is_folder = [&] {
        const std::vector<std::string> real = resolve({}, {*build, "bin"}, *build + "/bin");
        bool present = false;
        return kind_of(join_key(real), present) == Node::Dir && present;
    };
    // Where a build folder without bin/ is kept, only a bin/ folder counts as one.
    const bool has_bin = layout.keep_build_folder_without_bin ? bin_is_folder() : holds("bin");
    if (!has_bin && layout.keep_build_folder_without_bin) {
        // The build folder goes to the target whole, under its own name, and dropped stays false.
        plan(*build, staged({*build}));
        return;
    }
    if (has_bin) {
        if (on_step) on_step(InstallStep::MovingBinaries);
        lift_folder(folder_of("bin"));
    }
    if (layout.lift_libraries && holds("lib")) {
        if (on_step) on_step(InstallStep::MovingLibraries);
        lift_folder(folder_of("lib"));
    }
    // What was not lifted, such as a doc folder, is in no plan item and disappears together with
    // the staging folder.
    dropped = true;
}

Replaceable<InstallRename>& install_rename_slot() {
    static Replaceable<InstallRename> slot;
    return slot;
}

// A replacement has to behave like rename, returning 0 on success and setting errno on failure,
// because commit builds its exceptions from errno.
int commit_rename(const fs::path& from, const fs::path& to) {
    const InstallRename replaced = install_rename_slot().get();
    return replaced ? replaced(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
}

// Each staged entry replaces the installed one by a rename; the installed one is moved
// into the staging folder first and put back when a later rename fails.
void Installer::commit() {
    struct Op {
        fs::path src;
        fs::path dst;
    };
    std::vector<Op> ops;
    // Breaks a planned item into single renames. A folder present on both sides is merged child by
    // child, so installed files the archive does not hold stay; a folder new to the target moves
    // as a whole.
    std::function<void(const fs::path&, const fs::path&)> expand = [&](const fs::path& src, const fs::path& dst) {
        struct stat s {};
        if (::lstat(src.c_str(), &s) != 0) throw OSError(errno, src.string());
        struct stat d {};
        if (::lstat(dst.c_str(), &d) != 0) {
            if (errno != ENOENT) throw OSError(errno, dst.string());
            ops.push_back({src, dst});
            return;
        }
        if (S_ISDIR(d.st_mode)) {
            // An installed folder is not replaced by a file or link. The opposite case passes: an
            // installed file, or a link even to a folder, gives way to the staged entry.
            if (!S_ISDIR(s.st_mode)) throw OSError(EISDIR, dst.string());
            confined::Fd sd = confined::open_folder(src.string());
            for (const std::string& child : confined::list_names(sd.get(), src.string())) {
                expand(src / child, dst / child);
            }
            return;
        }
        ops.push_back({src, dst});
    };
    // The full list is made before the first rename, so conflicts found by expand leave the target
    // as it was.
    for (const Item& item : plan_) expand(item.src, target_ / item.name);

    // Record of a finished replacement, holding what the undo needs; aside is empty when nothing
    // stood at dst before.
    struct Done {
        fs::path src;
        fs::path dst;
        std::optional<fs::path> aside;
    };
    std::vector<Done> done;
    int n = 0;
    try {
        for (const Op& op : ops) {
            Done d{op.src, op.dst, std::nullopt};
            struct stat st {};
            if (::lstat(op.dst.c_str(), &st) == 0) {
                const fs::path aside = stage_ / "old" / std::to_string(n++);
                if (commit_rename(op.dst, aside) != 0) throw OSError(errno, op.dst.string());
                d.aside = aside;
            }
            if (commit_rename(op.src, op.dst) != 0) {
                // Saved first, because the rename that puts the old entry back can overwrite
                // errno.
                const int err = errno;
                if (d.aside) commit_rename(*d.aside, op.dst);
                throw OSError(err, op.dst.string());
            }
            done.push_back(d);
        }
    } catch (...) {
        // Undoes the replacements from the last to the first. The new entry goes back to staging
        // before the old one returns, since both use the same path. Results are not checked, so
        // the error that started the undo is the one passed on.
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            commit_rename(it->dst, it->src);
            if (it->aside) commit_rename(*it->aside, it->dst);
        }
        throw;
    }
}

}  // namespace

// Setting an empty function brings back the system's rename, as commit_rename tests for that.
void set_install_rename(InstallRename rename) { install_rename_slot().set(std::move(rename)); }

// Compares by division, so the multiplication is reached only when its result fits within
// kMaxUnpackedBytes and cannot overflow. Small archives are raised to kExpansionAllowance, and the
// upper bound is applied last and wins.
std::uint64_t unpacked_byte_limit(std::uint64_t archive_size) {
    const std::uint64_t by_ratio =
        archive_size > kMaxUnpackedBytes / kMaxExpansionRatio ? kMaxUnpackedBytes : archive_size * kMaxExpansionRatio;
    return std::min(kMaxUnpackedBytes, std::max(kExpansionAllowance, by_ratio));
}

std::vector<std::string> install_archive(const std::string& archive_path, ArchiveKind kind,
                                         const std::string& target_dir, const InstallLayout& layout,
                                         const InstallStepCallback& on_step) {
    std::error_code ec;
    // Created before Staging, whose constructor needs the target to exist.
    fs::create_directories(target_dir, ec);
    if (ec) throw OSError(ec.value(), target_dir);
    Staging staging{fs::path(target_dir)};
    // Declared after staging and so destroyed before it, which closes the installer's folder
    // descriptors before the folder is removed.
    Installer installer(archive_path, kind, fs::path(target_dir), staging);
    std::vector<std::string> top = installer.unpack();
    if (on_step) on_step(InstallStep::Extracted);
    bool dropped = false;
    installer.lay_out(layout, on_step, dropped);
    installer.commit();
    if (dropped && on_step) on_step(InstallStep::CleanedUp);
    return top;
}

std::vector<std::string> extract_archive(const std::string& archive_path, ArchiveKind kind,
                                         const std::string& target_dir) {
    // Without a build folder to lift, lay_out plans each top-level entry under its own name and
    // returns, so the tree reaches the target as stored, merged with what is there.
    InstallLayout layout;
    layout.lift_build_folder = false;
    return install_archive(archive_path, kind, target_dir, layout);
}

}  // namespace qvr::ffmpegdl
