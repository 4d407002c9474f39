#pragma once
// The file an encode writes while it runs: a hidden, unique file beside the final output
// (same folder, the final name's extension, so the same muxer), created exclusively so
// that two runs never write into one file. Only a successful, non-empty result takes the
// final name; anything else is removed, so an earlier file of that name survives.

#include <string>

namespace qvr {

class PartialOutput {
public:
    // Creates the empty temporary file. Throws std::runtime_error (naming the final
    // output) when it cannot be created.
    explicit PartialOutput(std::string final_path);
    // Removes the temporary file unless it was committed.
    ~PartialOutput();
    PartialOutput(const PartialOutput&) = delete;
    PartialOutput& operator=(const PartialOutput&) = delete;

    const std::string& path() const { return temp_path_; }
    const std::string& final_path() const { return final_path_; }

    // Gives the temporary file the final name when it is not empty. False (the
    // temporary file removed, *why set) when it is empty, gone or cannot be renamed.
    bool commit(std::string* why = nullptr);
    // Removes the temporary file now.
    void discard();

private:
    std::string final_path_;
    std::string temp_path_;
    bool done_ = false;
};

}  // namespace qvr
