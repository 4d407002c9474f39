/*
 * Makes temporary directories with mkdtemp and removes them in destructors, beside small helpers
 * for files and the current directory. DeathTestDir hands its path on through an environment
 * variable: an object that finds it unset creates and owns the directory, one that finds it set
 * only borrows the path. The destructors use the error_code overloads, so a failed clean-up does
 * not throw.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace qvr::test {

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {
constexpr const char* kDeathTestDirVariable = "QVR_DEATH_TEST_DIR";
}  // namespace

DeathTestDir::DeathTestDir(const std::string& prefix) {
    if (const char* inherited = std::getenv(kDeathTestDirVariable)) {
        path_ = inherited;
        return;
    }
    own_ = std::make_unique<TempDir>(prefix);
    path_ = own_->path();
    ::setenv(kDeathTestDirVariable, path_.c_str(), 1);
}

DeathTestDir::~DeathTestDir() {
    // Clearing the variable lets a later DeathTestDir in this process make its own directory.
    if (own_) ::unsetenv(kDeathTestDirVariable);
}

std::filesystem::path write_file(const std::filesystem::path& p, const std::string& text) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    return p;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// The old directory is recorded before the change, so the destructor can go back to it.
CurrentDirScope::CurrentDirScope(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}

CurrentDirScope::~CurrentDirScope() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
}

}  // namespace qvr::test
