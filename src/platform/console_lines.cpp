#include "platform/console_lines.h"

#include <iostream>
#include <streambuf>
#include <string>

namespace qvr::consoleLines {

namespace {

std::streambuf* g_target = nullptr;

void hand_on(const char* data, std::size_t size, bool flush) {
    std::lock_guard<std::mutex> guard(lock());
    if (size > 0) g_target->sputn(data, static_cast<std::streamsize>(size));
    if (flush) g_target->pubsync();
}

// A thread's unfinished line; what is left of it when the thread ends is handed on.
// Once it is gone (the end of the thread, or of the program for the main thread),
// writes of that thread go straight through.
thread_local bool t_pending_gone = false;
struct Pending {
    std::string line;
    ~Pending() {
        t_pending_gone = true;
        if (!line.empty()) hand_on(line.data(), line.size(), false);
    }
};

std::string* pending() {
    if (t_pending_gone) return nullptr;
    thread_local Pending p;
    return &p.line;
}

class LineGatheringBuf : public std::streambuf {
public:
    LineGatheringBuf() = default;

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        xsputn(&c, 1);
        return ch;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::string* gathered = pending();
        if (!gathered) {
            hand_on(s, static_cast<std::size_t>(n), false);
            return n;
        }
        std::string& line = *gathered;
        line.append(s, static_cast<std::size_t>(n));
        const auto end = line.rfind('\n');
        if (end != std::string::npos) {
            hand_on(line.data(), end + 1, false);
            line.erase(0, end + 1);
        }
        return n;
    }

    int sync() override {
        std::string* line = pending();
        if (!line) {
            hand_on(nullptr, 0, true);
            return 0;
        }
        hand_on(line->data(), line->size(), true);
        line->clear();
        return 0;
    }
};

}  // namespace

std::mutex& lock() {
    static std::mutex m;
    return m;
}

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Lives as long as the program: std::cout may be written until the very end.
        g_target = std::cout.rdbuf();
        static LineGatheringBuf* buf = new LineGatheringBuf();
        std::cout.rdbuf(buf);
    });
}

}  // namespace qvr::consoleLines
