#pragma once
// A small FFmpeg command-line builder: a graph of input, filter and output nodes
// compiled into one ffmpeg argument list.
//
//   auto in = ffmpeg::input("clip.mov");
//   auto v = in.video().filter("transpose", {2}).filter("scale", {1920, 1080}, {{"flags", "lanczos"}});
//   auto a = in.audio().filter("aresample", {48000});
//   auto out = ffmpeg::output({v, a}, "out.mp4", {{"vcodec", "libx265"}})
//                  .global_args({"-progress", "pipe:1"});
//   std::vector<std::string> argv = out.compile("/path/to/ffmpeg", /*overwrite_output=*/true);
//
// Order of the compiled list: the command; the leading global arguments; every input's options (sorted by name)
// with "-i" and its file; "-filter_complex" and the graph text when there are
// filters; every output's "-map" arguments, its options (sorted by name) and its
// file; the global arguments in the order given; "-y" last when overwriting.
// Filters are written as "<input labels><name>=<positional>:<name=value sorted>
// <output label>", joined by ";", labels [s0], [s1], ... in the order written;
// input streams read as [0:v], [0:a] (and 0:v without brackets as a -map target).

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvr {

// A run of an FFmpeg tool that ended with a non-zero exit code. Carries the run's
// whole standard output and standard error (bytes, either may be empty) and, when
// known, its status (negative: the number of the signal that ended it). Its text is
// "<tool> error (see stderr output for detail)".
class FfmpegRunError : public std::runtime_error {
public:
    FfmpegRunError(const std::string& tool, std::string stdout_data, std::string stderr_data,
                   std::optional<int> status = std::nullopt);
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::optional<int> returncode;
};

namespace ffmpegUtils {
// Python's float text: shortest round-trip form with ".0" for whole values.
std::string py_float_repr(double v);
}  // namespace ffmpegUtils

namespace ffmpeg {

// One option or parameter value: nothing, a whole number, a real number (written in
// its shortest round-trip form with ".0" for whole values), a flag ("True"/"False")
// or a text.
class Value {
public:
    Value() = default;  // nothing
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<long long>(i)) {}
    Value(long i) : v_(static_cast<long long>(i)) {}
    Value(long long i) : v_(i) {}
    Value(unsigned i) : v_(static_cast<long long>(i)) {}
    Value(unsigned long i) : v_(static_cast<long long>(i)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    template <class T>
    Value(const std::optional<T>& o) {
        if (o) *this = Value(*o);
    }

    bool is_none() const { return std::holds_alternative<std::monostate>(v_); }
    // The value as written on a command line ("None" for nothing).
    std::string text() const;
    // A scalar JSON value (null, boolean, integer, real or string); anything else throws
    // std::invalid_argument.
    static Value from_json(const nlohmann::ordered_json& j);

    bool operator==(const Value& o) const { return v_ == o.v_; }

private:
    std::variant<std::monostate, bool, long long, double, std::string> v_;
};

using Args = std::vector<Value>;
// Keyword options; std::map keeps them in ascending character-code order of names.
using Kwargs = std::map<std::string, Value>;

// Keyword options of a JSON object (for example an encoder's quality options).
Kwargs kwargs_from_json(const nlohmann::ordered_json& obj);

// For each name in ascending order: "-<name>" then the value's text, unless the value
// is nothing (a bare switch).
std::vector<std::string> convert_kwargs_to_cmd_line_args(const Kwargs& kwargs);

// One filter as the graph writes it: "<name>=<args>:<key>=<value>..." (options in
// ascending order of names; '\\', '\'', '=' and ':' inside a value escaped).
std::string filter_text(const std::string& name, const Args& args = {}, const Kwargs& kwargs = {});

struct Node;  // graph node (input, filter or output)

// One stream of the graph: a node's output, with an optional stream selector
// ("v", "a", "v:0", ...) on input streams.
class Stream {
public:
    Stream() = default;
    // A filter taking this stream as its only input.
    Stream filter(const std::string& name, Args args = {}, Kwargs kwargs = {}) const;
    // Stream selectors of an input: [0:v], [0:a], or any other selector.
    Stream video() const { return select("v"); }
    Stream audio() const { return select("a"); }
    Stream select(const std::string& selector) const;
    Stream operator[](const std::string& selector) const { return select(selector); }

    bool valid() const { return node_ != nullptr; }
    const std::shared_ptr<Node>& node() const { return node_; }
    const std::string& selector() const { return selector_; }

private:
    friend struct NodeAccess;
    std::shared_ptr<Node> node_;
    std::string selector_;
};

// An input file with its options ("f" gives "-f", "t" gives "-t", ...).
Stream input(const std::string& filename, Kwargs kwargs = {});
// A filter with several inputs (overlay, concat, ...).
Stream filter(const std::vector<Stream>& inputs, const std::string& name, Args args = {}, Kwargs kwargs = {});

// The end of a graph: one or more outputs plus global arguments. Cheap to copy;
// global_args and overwrite_output return a new value sharing the graph.
class OutputStream {
public:
    OutputStream() = default;
    OutputStream global_args(const std::vector<std::string>& args) const;
    // Global arguments placed right after the command, before the first input (where
    // ffmpeg takes every option, also those that would apply to a following file).
    OutputStream leading_args(const std::vector<std::string>& args) const;
    // Appends "-y" to the global arguments.
    OutputStream overwrite_output() const;

    // The graph's arguments without the command.
    std::vector<std::string> get_args(bool overwrite_output = false) const;
    // The command followed by the graph's arguments; "-y" last when overwriting.
    std::vector<std::string> compile(const std::string& cmd = "ffmpeg", bool overwrite_output = false) const;

    const std::vector<std::shared_ptr<Node>>& outputs() const { return outputs_; }
    const std::vector<std::string>& globals() const { return globals_; }
    const std::vector<std::string>& leading() const { return leading_; }

private:
    friend OutputStream output(const std::vector<Stream>&, const std::string&, Kwargs);
    friend OutputStream merge_outputs(const std::vector<OutputStream>&);
    std::vector<std::shared_ptr<Node>> outputs_;
    std::vector<std::string> globals_;
    std::vector<std::string> leading_;
};

// One output file fed by the given streams, with its options (sorted by name).
// Throws std::invalid_argument when no stream is given.
OutputStream output(const std::vector<Stream>& streams, const std::string& filename, Kwargs kwargs = {});
// Several outputs compiled into one command line (globals concatenated in order).
OutputStream merge_outputs(const std::vector<OutputStream>& outs);

}  // namespace ffmpeg
}  // namespace qvr
