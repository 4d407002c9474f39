#pragma once
// The key under which file systems that ignore letter case take two names for one (the
// FAT and exFAT of memory cards, NTFS, APFS and HFS+ disks): names with equal keys may
// land on one file there.

#include <string>
#include <string_view>

namespace qvr::nameFold {

// The name in full Unicode case folding (every letter, "É" as "é", "ß" as "ss") and in
// canonical decomposition, so that a precomposed "é" and "e" with a combining accent
// meet as well. Bytes that are not valid UTF-8 stay as they are.
std::string fold(std::string_view name);

}  // namespace qvr::nameFold
