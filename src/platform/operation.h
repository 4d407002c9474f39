#pragma once
// The contract of a long operation (a batch, one encode, a download, an FFmpeg mode
// switch): it reports to an OperationObserver and honours a StopToken. Neither knows
// anything of Qt; the workers and dialogs adapt an observer's calls to their signals.
//
// The stop token is the standard one: a StopSource owns the request, the operation
// holds the StopToken and checks stop_requested() between its steps, and a StopCallback
// registered by the operation runs at once (on the requesting thread) when a stop is
// asked, or right away when it was asked before the registration. A default StopToken
// can never be stopped.

#include <stop_token>
#include <string>

namespace qvr {

using StopSource = std::stop_source;
using StopToken = std::stop_token;
template <class Callback>
using StopCallback = std::stop_callback<Callback>;

// Every method has an empty default, so an observer overrides only what it shows.
// Calls come from the operation's own thread, in the order of the operation's steps.
class OperationObserver {
public:
    virtual ~OperationObserver() = default;

    // A file of a batch is announced (index from 0 of total), and its result
    // (0 success, -1 failure).
    virtual void file_started(const std::string& file_path, int index, int total) {}
    virtual void file_result(const std::string& file_path, int code) {}
    // The encoder chosen for the file, the target frame rate, the planned frame count.
    virtual void encoder_selected(const std::string& encoder) {}
    virtual void target_fps_selected(double fps) {}
    virtual void frame_plan(int frames) {}
    // Progress ticks: frames done so far by the encoder.
    virtual void frame_tick(int frames) {}
    // The operation's percentage (0..100).
    virtual void progress(int percent) {}
    // A percentage with a status text (provisioning's steps and downloads).
    virtual void status(int percent, const std::string& text) {}
    // Bytes moved so far of a transfer; total is 0 when unknown.
    virtual void transfer(long long done, long long total) {}
};

// What a caller hands down to the steps of its operation: where they report (may be
// null) and their stop.
struct OperationHooks {
    OperationObserver* observer = nullptr;
    StopToken stop;
};

}  // namespace qvr
