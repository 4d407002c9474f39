#pragma once
// A case-blind folder for tests, as a memory card's FAT or exFAT is: the test helper
// qvr_casefold_fs (a FUSE pass-through over a fresh temporary folder, names looked up
// without regard to letter case) mounted on a second temporary folder, and unmounted
// (fusermount3 -u) when the object goes away. FUSE needs /dev/fuse, not root. Where
// it cannot be mounted, mounted() is false and why_not() says why; the test then skips.
// With Names::Exfat the folder takes names as exFAT does: up to 255 UTF-16 units, also
// names of more than 255 UTF-8 bytes, while pathconf still says 255.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "toolchain/process.h"

namespace qvr::test {

class CaseFoldFolder {
public:
    // How long a name may be: as the backing folder counts it, or as exFAT does
    // (255 UTF-16 units; see casefold_fs.cpp).
    enum class Names { Plain, Exfat };
    // Faults of the folder (0: none): each open of a folder, or each flush of one, fails
    // with that error number; each write is answered that many ms late (its writer waits
    // in the kernel, also once killed; see write_held()).
    struct Faults {
        int opendir_errno = 0;
        int fsyncdir_errno = 0;
        int write_delay_ms = 0;
    };
    // Which names meet: as this program compares them, or also an overlong two-byte
    // sequence and the letter it spells, as exfat-fuse reads them (see casefold_fs.cpp).
    enum class Folding { Ours, OverlongAsLetters };
    CaseFoldFolder(Names names, Faults faults, Folding folding = Folding::Ours);
    CaseFoldFolder() : CaseFoldFolder(Names::Plain, Faults{}) {}
    explicit CaseFoldFolder(Folding folding) : CaseFoldFolder(Names::Plain, Faults{}, folding) {}
    explicit CaseFoldFolder(Names names) : CaseFoldFolder(names, Faults{}) {}
    explicit CaseFoldFolder(Faults faults) : CaseFoldFolder(Names::Plain, faults) {}
    ~CaseFoldFolder();
    CaseFoldFolder(const CaseFoldFolder&) = delete;
    CaseFoldFolder& operator=(const CaseFoldFolder&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    // The case-blind folder, and the folder that holds its files as they are.
    const std::filesystem::path& path() const { return mount_; }
    const std::filesystem::path& backing() const { return backing_; }
    std::filesystem::path operator/(const std::string& name) const { return mount_ / name; }
    // Made once a write has begun to wait (Faults::write_delay_ms).
    std::filesystem::path write_held() const { return dir_ / "write-held"; }

private:
    TempDir dir_{"qvr-casefold"};
    std::filesystem::path backing_;
    std::filesystem::path mount_;
    std::shared_ptr<Process> fs_;
    bool mounted_ = false;
    std::string why_not_;
};

// Pairs of input names that such a folder takes for one: in ASCII letter case, in
// letter case beyond ASCII ("É.mp4" / "é.mp4"), and in full case folding ("straße" /
// "STRASSE"), with the two output names the program gives them in one output folder.
struct MeetingNames {
    std::string a, b;
    std::string output_a, output_b;
};
inline std::vector<MeetingNames> meeting_names() {
    return {
        {"Clip.mp4", "clip.mp4", "Clip_mp4_QVR_encoded.mp4", "clip_mp4_2_QVR_encoded.mp4"},
        {"\xC3\x89.mp4", "\xC3\xA9.mp4", "\xC3\x89_mp4_QVR_encoded.mp4", "\xC3\xA9_mp4_2_QVR_encoded.mp4"},
        {"stra\xC3\x9F" "e.mp4", "STRASSE.mp4", "stra\xC3\x9F" "e_mp4_2_QVR_encoded.mp4", "STRASSE_mp4_QVR_encoded.mp4"},
    };
}

}  // namespace qvr::test
