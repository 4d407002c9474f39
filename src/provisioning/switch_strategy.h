#pragma once
// The interface of the per-packaging install and switch strategies. Stateless: every
// user makes a new instance for each use.

#include "platform/operation.h"

#include <string>

namespace qvr {

class FFmpegSwitchStrategy {
public:
    virtual ~FFmpegSwitchStrategy() = default;

    // The directory in which the strategy installs, removes and switches FFmpeg.
    virtual std::string get_target_directory() = 0;
    // Switch from the LGPL build to the GPL build. auto_confirm true asks nothing on the
    // console; false asks before downloading and returns false when the user declines.
    virtual bool switch_to_gpl(const std::string& target_dir, bool auto_confirm = false) = 0;
    // Switch from the GPL build back to the LGPL build.
    virtual bool switch_to_lgpl(const std::string& target_dir) = 0;
    // Install the GPL build where no FFmpeg is installed.
    virtual bool install_gpl(const std::string& target_dir, bool auto_confirm = false) = 0;
    // Install the LGPL build where no FFmpeg is installed.
    virtual bool install_lgpl(const std::string& target_dir) = 0;

    // Where the downloads of the next calls report (transfer() of every piece and the
    // whole download's percentage as progress()) and what stops them between pieces.
    void set_operation(OperationHooks hooks) { operation_ = std::move(hooks); }
    const OperationHooks& operation() const { return operation_; }

protected:
    OperationHooks operation_;
};

}  // namespace qvr
