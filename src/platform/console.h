#pragma once
// Console output a whole line at a time: every writer of the program's console lines
// goes through one process-wide lock, so that lines written from different threads
// never interleave.

#include <ostream>
#include <streambuf>
#include <string>

namespace qvr::console {

// Writes `text` (whole lines) to `out` and flushes it, under the console lock. A write
// error is swallowed (the stream's error state is cleared); never throws. On a thread
// inside a KeepThisThreadsLines scope the text is kept there instead.
void write(std::ostream& out, const std::string& text) noexcept;

// For its scope, what this thread writes through console::write is appended to `into`
// instead of reaching its stream, for the caller to print when it is due; other
// threads write as ever. Scopes nest (the innermost keeps the text).
class KeepThisThreadsLines {
public:
    explicit KeepThisThreadsLines(std::string& into);
    ~KeepThisThreadsLines();
    KeepThisThreadsLines(const KeepThisThreadsLines&) = delete;
    KeepThisThreadsLines& operator=(const KeepThisThreadsLines&) = delete;

private:
    std::string* previous_;
};

// A stream that collects what is written to it and hands every finished line to
// console::write on `out` (an unfinished rest when flushed or destroyed).
class LineWriter : public std::ostream {
public:
    explicit LineWriter(std::ostream& out);
    ~LineWriter() override;
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

private:
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(std::ostream& out) : out_(out) {}
        void emit_all();

    protected:
        int_type overflow(int_type ch) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int sync() override;

    private:
        void emit_lines();
        std::ostream& out_;
        std::string pending_;
    };
    Buffer buf_;
};

}  // namespace qvr::console
