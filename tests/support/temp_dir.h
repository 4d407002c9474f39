#pragma once
#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace qvr::test {

// A fresh directory under the system temporary directory, removed with its contents
// when the object goes away.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qvr-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A fresh folder that a test shares with the children of its death tests: in the
// "threadsafe" style a death test's child runs the test again from its start, and there
// it finds the parent's folder (handed down in the environment) instead of making one
// of its own. Only the parent removes it. One per test.
class DeathTestDir {
public:
    explicit DeathTestDir(const std::string& prefix = "qvr-death-test");
    ~DeathTestDir();
    DeathTestDir(const DeathTestDir&) = delete;
    DeathTestDir& operator=(const DeathTestDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::unique_ptr<TempDir> own_;
    std::filesystem::path path_;
};

// Makes dir this process's current directory for the scope (children started without a
// directory of their own run there, and relative paths are read from there).
class CurrentDirScope {
public:
    explicit CurrentDirScope(const std::filesystem::path& dir);
    ~CurrentDirScope();
    CurrentDirScope(const CurrentDirScope&) = delete;
    CurrentDirScope& operator=(const CurrentDirScope&) = delete;

private:
    std::filesystem::path old_;
};

// Writes text to a file, creating parent folders; returns the path.
std::filesystem::path write_file(const std::filesystem::path& p, const std::string& text);
// Reads a whole file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& p);
// The names of the entries of a folder.
std::set<std::string> names_in(const std::filesystem::path& dir);

}  // namespace qvr::test
