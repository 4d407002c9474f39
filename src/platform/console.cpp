/*
 * Sends text to output streams in whole pieces, one thread at a time, and flushes after each
 * piece. A thread can divert its own text into a string instead. LineWriter collects what is
 * streamed into it and passes on complete lines, so that lines of different threads do not mix; a
 * flush or its destruction sends the unfinished rest.
 */
#include "platform/console.h"

#include <mutex>

namespace qvr::console {

namespace {
std::mutex& console_mutex() {
    static std::mutex m;
    return m;
}
thread_local std::string* kept_lines = nullptr;
}  // namespace

// Remembers the previous target so that diversions can nest; they must end in reverse order, on
// the thread that began them.
KeepThisThreadsLines::KeepThisThreadsLines(std::string& into) : previous_(kept_lines) { kept_lines = &into; }

KeepThisThreadsLines::~KeepThisThreadsLines() { kept_lines = previous_; }

void write(std::ostream& out, const std::string& text) noexcept {
    if (kept_lines) {
        try {
            kept_lines->append(text);
        } catch (...) {
        }
        return;
    }
    try {
        std::lock_guard<std::mutex> lock(console_mutex());
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        // A stream left in a failed state would ignore later writes, so the state is reset and
        // only this text is lost.
        if (!out) out.clear();
    } catch (...) {
        try {
            out.clear();
        } catch (...) {
        }
    }
}

// Cuts at the last line break: "a\nb\nc" sends "a\nb\n" in one write and keeps "c".
void LineWriter::Buffer::emit_lines() {
    const auto end = pending_.rfind('\n');
    if (end == std::string::npos) return;
    console::write(out_, pending_.substr(0, end + 1));
    pending_.erase(0, end + 1);
}

void LineWriter::Buffer::emit_all() {
    emit_lines();
    if (!pending_.empty()) {
        console::write(out_, pending_);
        pending_.clear();
    }
}

LineWriter::Buffer::int_type LineWriter::Buffer::overflow(int_type ch) {
    // An end-of-file argument carries no character; not_eof reports success without storing
    // anything.
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    pending_.push_back(traits_type::to_char_type(ch));
    if (ch == '\n') emit_lines();
    return ch;
}

std::streamsize LineWriter::Buffer::xsputn(const char* s, std::streamsize n) {
    pending_.append(s, static_cast<size_t>(n));
    emit_lines();
    return n;
}

int LineWriter::Buffer::sync() {
    emit_all();
    return 0;
}

// The base class is constructed before buf_, so it starts without a buffer and receives it once it
// exists; rdbuf also clears the error state that the null buffer caused.
LineWriter::LineWriter(std::ostream& out) : std::ostream(nullptr), buf_(out) { rdbuf(&buf_); }

LineWriter::~LineWriter() { buf_.emit_all(); }

}  // namespace qvr::console
