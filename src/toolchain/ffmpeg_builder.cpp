/*
 * Builds a graph of inputs, filters and outputs in memory and flattens it into an ffmpeg argument
 * list; no process is started here. Each call that adds an input, a filter or an output allocates
 * one node holding shared pointers to its upstream nodes, so the graph is kept alive from its
 * outputs backwards. A stream is a light handle: a node plus a selector. Nothing is numbered or
 * labelled until get_args walks the graph, so a node shared by several outputs still yields a
 * single "-i" or filter.
 */
#include "toolchain/ffmpeg_builder.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "platform/pyformat.h"

namespace qvr {

FfmpegRunError::FfmpegRunError(const std::string& tool, std::string stdout_data, std::string stderr_data,
                               std::optional<int> status)
    : std::runtime_error(tool + " error (see stderr output for detail)"),
      stdout_bytes(std::move(stdout_data)),
      stderr_bytes(std::move(stderr_data)),
      returncode(status) {}

namespace ffmpegUtils {
std::string py_float_repr(double v) { return pyformat::float_repr(v); }
}  // namespace ffmpegUtils

namespace ffmpeg {

enum class NodeKind { Input, Filter, Output };

// The kind decides which fields count: inputs stays empty for an Input, and args is filled for a
// Filter alone. get_args tells nodes apart by address, so two input() calls on the same file give
// two "-i" entries.
struct Node {
    NodeKind kind;
    std::string name;      // filter name; file name of inputs and outputs
    Args args;             // filter positional parameters
    Kwargs kwargs;         // options
    std::vector<Stream> inputs;  // upstream streams (filters and outputs)
};

std::string Value::text() const {
    struct V {
        std::string operator()(std::monostate) const { return "None"; }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(long long i) const { return std::to_string(i); }
        // Plain decimal: ffmpeg reads no exponent in a duration ("-t 1e-05").
        std::string operator()(double d) const { return pyformat::decimal_text(d); }
        std::string operator()(const std::string& s) const { return s; }
    };
    return std::visit(V{}, v_);
}

Value Value::from_json(const nlohmann::ordered_json& j) {
    if (j.is_null()) return Value();
    if (j.is_boolean()) return Value(j.get<bool>());
    // is_number_integer() is also true for unsigned numbers, so that case is split off inside. A 5
    // parsed from JSON text is held as unsigned and takes the inner branch.
    if (j.is_number_integer()) {
        if (j.is_number_unsigned()) return Value(static_cast<long long>(j.get<unsigned long long>()));
        return Value(j.get<long long>());
    }
    if (j.is_number_float()) return Value(j.get<double>());
    if (j.is_string()) return Value(j.get<std::string>());
    throw std::invalid_argument("option value is not a scalar: " + j.dump());
}

Kwargs kwargs_from_json(const nlohmann::ordered_json& obj) {
    Kwargs out;
    // Anything but an object, null included, means no options and is no error. A member that is an
    // array or object still throws from Value::from_json.
    if (!obj.is_object()) return out;
    for (auto it = obj.begin(); it != obj.end(); ++it) out[it.key()] = Value::from_json(it.value());
    return out;
}

std::vector<std::string> convert_kwargs_to_cmd_line_args(const Kwargs& kwargs) {
    std::vector<std::string> args;
    // {"an": nothing, "t": 5} becomes "-an", "-t", "5". An empty string counts as a value and is
    // written as an empty argument after its name.
    for (const auto& [k, v] : kwargs) {
        args.push_back("-" + k);
        if (!v.is_none()) args.push_back(v.text());
    }
    return args;
}

Stream Stream::filter(const std::string& name, Args args, Kwargs kwargs) const {
    return ffmpeg::filter({*this}, name, std::move(args), std::move(kwargs));
}

// Stream keeps its node and selector private and befriends this struct, so input(), filter() and
// select() can build streams without a public constructor that takes a node.
struct NodeAccess {
    static Stream make(std::shared_ptr<Node> n, std::string sel = {}) {
        Stream s;
        s.node_ = std::move(n);
        s.selector_ = std::move(sel);
        return s;
    }
};

// The result shares the node and replaces the selector, so select("v") followed by select("a")
// reads as "a". The node's kind is not checked here; get_args rejects a selector on a filter's
// output.
Stream Stream::select(const std::string& selector) const {
    if (!node_) throw std::invalid_argument("stream selector on an empty stream");
    return NodeAccess::make(node_, selector);
}

Stream input(const std::string& filename, Kwargs kwargs) {
    auto n = std::make_shared<Node>();
    n->kind = NodeKind::Input;
    n->name = filename;
    n->kwargs = std::move(kwargs);
    return NodeAccess::make(n);
}

Stream filter(const std::vector<Stream>& inputs, const std::string& name, Args args, Kwargs kwargs) {
    // Refusing empty streams here lets get_args dereference upstream nodes without testing them.
    // The list itself may be empty, which gives a filter written without input labels.
    for (const auto& s : inputs)
        if (!s.valid()) throw std::invalid_argument("filter '" + name + "' on an empty stream");
    auto n = std::make_shared<Node>();
    n->kind = NodeKind::Filter;
    n->name = name;
    n->args = std::move(args);
    n->kwargs = std::move(kwargs);
    n->inputs = inputs;
    return NodeAccess::make(n);
}

OutputStream output(const std::vector<Stream>& streams, const std::string& filename, Kwargs kwargs) {
    if (streams.empty()) throw std::invalid_argument("Output node " + filename + " has no mapped streams");
    for (const auto& s : streams)
        if (!s.valid()) throw std::invalid_argument("Output node " + filename + " maps an empty stream");
    auto n = std::make_shared<Node>();
    n->kind = NodeKind::Output;
    n->name = filename;
    n->kwargs = std::move(kwargs);
    n->inputs = streams;
    OutputStream o;
    o.outputs_.push_back(n);
    return o;
}

// Copies pointers to nodes, not the nodes, so an input used by several of the outputs is still
// opened once. An empty list gives a value that get_args refuses.
OutputStream merge_outputs(const std::vector<OutputStream>& outs) {
    OutputStream o;
    for (const auto& x : outs) {
        o.outputs_.insert(o.outputs_.end(), x.outputs_.begin(), x.outputs_.end());
        o.globals_.insert(o.globals_.end(), x.globals_.begin(), x.globals_.end());
        o.leading_.insert(o.leading_.end(), x.leading_.begin(), x.leading_.end());
    }
    return o;
}

OutputStream OutputStream::global_args(const std::vector<std::string>& args) const {
    OutputStream o = *this;
    o.globals_.insert(o.globals_.end(), args.begin(), args.end());
    return o;
}

OutputStream OutputStream::leading_args(const std::vector<std::string>& args) const {
    OutputStream o = *this;
    o.leading_.insert(o.leading_.end(), args.begin(), args.end());
    return o;
}

OutputStream OutputStream::overwrite_output() const { return global_args({"-y"}); }

namespace {

std::string escape_chars(const std::string& text, const std::string& chars) {
    std::string out;
    for (char c : text) {
        // The backslash has to be among chars, as it is for both callers; otherwise one already in
        // the text could not be told from one added here.
        if (chars.find(c) != std::string::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::string filter_text(const std::string& name, const Args& args, const Kwargs& kwargs) {
    std::vector<std::string> params;
    // First of two escaping levels: it guards the characters that separate options within one
    // filter, so the value "a:b" becomes "a\:b". get_args adds the second level.
    const std::string esc = "\\'=:";
    for (const auto& v : args) params.push_back(escape_chars(v.text(), esc));
    for (const auto& [k, v] : kwargs) params.push_back(escape_chars(k, esc) + "=" + escape_chars(v.text(), esc));
    std::string text = escape_chars(name, esc);
    // A filter without parameters is its bare name, with no "=" after it.
    if (!params.empty()) {
        text += "=";
        for (size_t p = 0; p < params.size(); ++p) {
            if (p) text += ":";
            text += params[p];
        }
    }
    return text;
}

namespace {

}  // namespace

std::vector<std::string> OutputStream::get_args(bool overwrite) const {
    if (outputs_.empty()) throw std::invalid_argument("the graph has no output");

    // Depth-first post-order from the outputs, upstream edges in their order: inputs are
    // numbered and filters labelled in the order they are reached.
    std::vector<Node*> sorted;
    // done holds finished nodes, so a node reached twice is listed once. marked holds the nodes on
    // the current path, so meeting one of them again means a cycle.
    std::set<Node*> done, marked;
    std::function<void(Node*)> visit = [&](Node* n) {
        if (done.count(n)) return;
        if (marked.count(n)) throw std::invalid_argument("Graph is not a DAG");
        marked.insert(n);
        for (const auto& s : n->inputs) visit(s.node().get());
        marked.erase(n);
        done.insert(n);
        sorted.push_back(n);
    };
    for (const auto& o : outputs_) visit(o.get());

    std::map<Node*, int> input_index;
    std::map<Node*, std::string> filter_label;
    std::vector<Node*> inputs, filters, outs;
    for (Node* n : sorted) {
        switch (n->kind) {
        case NodeKind::Input:
            // The index is the count before the push, starting at 0. It must agree with the order
            // of the "-i" arguments, which are written from this same vector.
            input_index[n] = static_cast<int>(inputs.size());
            inputs.push_back(n);
            break;
        case NodeKind::Filter:
            filter_label[n] = "s" + std::to_string(filters.size());
            filters.push_back(n);
            break;
        case NodeKind::Output:
            outs.push_back(n);
            break;
        }
    }

    // An input stream is "[0:v]" inside the graph but bare "0:v" after "-map", which final_arg
    // selects. Filter labels keep their brackets in both places. The at() lookups succeed because
    // the walk has visited each upstream node.
    auto stream_name = [&](const Stream& s, bool final_arg) -> std::string {
        Node* n = s.node().get();
        if (n->kind == NodeKind::Input) {
            std::string name = std::to_string(input_index.at(n));
            if (!s.selector().empty()) name += ":" + s.selector();
            return final_arg ? name : "[" + name + "]";
        }
        if (n->kind == NodeKind::Filter) {
            if (!s.selector().empty())
                throw std::invalid_argument("stream selector on the output of filter '" + n->name + "'");
            return "[" + filter_label.at(n) + "]";
        }
        throw std::invalid_argument("an output cannot feed another node");
    };

    std::vector<std::string> args = leading_;
    for (Node* n : inputs) {
        // ffmpeg applies options to the file that follows them, so they have to precede "-i".
        auto a = convert_kwargs_to_cmd_line_args(n->kwargs);
        args.insert(args.end(), a.begin(), a.end());
        args.push_back("-i");
        args.push_back(n->name);
    }

    if (!filters.empty()) {
        std::string graph;
        for (size_t i = 0; i < filters.size(); ++i) {
            Node* f = filters[i];
            std::string spec;
            for (const auto& s : f->inputs) spec += stream_name(s, false);
            const std::string text = filter_text(f->name, f->args, f->kwargs);
            // Second level, for the characters that separate filters in a graph: "a\:b" from
            // filter_text becomes "a\\:b". The labels are added outside this call so that their
            // own brackets stay unescaped.
            spec += escape_chars(text, "\\'[],;");
            spec += "[" + filter_label.at(f) + "]";
            if (i) graph += ";";
            graph += spec;
        }
        args.push_back("-filter_complex");
        args.push_back(graph);
    }

    for (Node* n : outs) {
        for (const auto& s : n->inputs) {
            const std::string name = stream_name(s, true);
            // A single stream that is the whole of input 0 gets no "-map", which leaves the choice
            // of streams to ffmpeg. "0:v", "1" or a second stream makes the maps explicit.
            if (name != "0" || n->inputs.size() > 1) {
                args.push_back("-map");
                args.push_back(name);
            }
        }
        auto a = convert_kwargs_to_cmd_line_args(n->kwargs);
        args.insert(args.end(), a.begin(), a.end());
        args.push_back(n->name);
    }

    args.insert(args.end(), globals_.begin(), globals_.end());
    if (overwrite) args.push_back("-y");
    return args;
}

std::vector<std::string> OutputStream::compile(const std::string& cmd, bool overwrite) const {
    std::vector<std::string> out{cmd};
    auto a = get_args(overwrite);
    out.insert(out.end(), a.begin(), a.end());
    return out;
}

}  // namespace ffmpeg
}  // namespace qvr
