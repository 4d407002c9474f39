#pragma once
// The job report: how a batch was set up, with a command line that reproduces it
// through the command-line interface, every job setting, and the list of input files.
// Printed on standard output and written as "<base>_LOG.txt" into the output folder.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qvr::job_report {

// Everything the report is made of, as the window holds it when a batch starts.
struct JobInputs {
    std::string mode;                     // "Single File", "Folder" or "File Set"
    std::vector<std::string> files;       // the collected input files
    nlohmann::ordered_json preset = nlohmann::ordered_json::object();
    std::string input_folder_path;
    std::string input_file_path;
    std::vector<std::string> input_file_list;
    std::string output_folder_path;
    bool fps30 = false;
    bool disable_rotation = false;
    bool flip_180 = false;
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();  // EncodingSettings
};

// Absolute, normalised form of a path (relative to the host's working directory; "."
// and doubled separators removed, ".." resolved by text, links kept). "" stays "".
std::string abs_path(const std::string& p);

// One value quoted for the shell of the platform ("Linux"/"Darwin": single quotes;
// "Windows": double quotes as the C runtime reads them), so that nothing inside it is
// expanded or run when the command is pasted.
std::string shell_quote(const std::string& value, const std::string& system);

// A text in Python's literal form ('...' or "..." with escapes).
std::string text_literal(const std::string& s);

// The advanced settings' literal form: {'UseCRF': True, 'CRF': 18.0, ...}.
std::string advanced_literal(const nlohmann::ordered_json& settings);

// The whole report text, for the shell of `system`. Throws when a preset value cannot
// be read (then nothing is to be written).
std::string report_text(const JobInputs& in, const std::string& system);

// "<folder name>_LOG.txt", "FileSet_LOG.txt", "<file stem>_LOG.txt" or "QVREncoder_LOG.txt".
std::string report_file_name(const JobInputs& in);

// Builds the report for the host's platform, prints it on std::cout and on the
// process's own standard output, and writes it into the output folder. Never throws
// for ordinary errors: a report that cannot be formed is neither printed nor written,
// a stream or file that cannot be written is skipped.
void publish(const JobInputs& in);

}  // namespace qvr::job_report
