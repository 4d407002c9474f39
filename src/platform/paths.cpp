#include "platform/paths.h"

namespace qvr::paths {

std::string path_basename(const std::string& path) {
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string path_stem(const std::string& file_name) {
    // Leading dots never start an extension (".hidden" has none).
    std::size_t first = file_name.find_first_not_of('.');
    if (first == std::string::npos) return file_name;
    auto dot = file_name.find_last_of('.');
    if (dot == std::string::npos || dot < first) return file_name;
    return file_name.substr(0, dot);
}

std::string path_join(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (!name.empty() && name.front() == '/') return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string path_dirname(const std::string& p) {
    auto pos = p.rfind('/');
    if (pos == std::string::npos) return "";
    std::string head = p.substr(0, pos + 1);
    if (head.find_first_not_of('/') != std::string::npos) {
        while (!head.empty() && head.back() == '/') head.pop_back();
    }
    return head;
}

}  // namespace qvr::paths
