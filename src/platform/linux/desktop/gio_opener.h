// The opener through GIO's default handlers, in-process: no shell, no argument parsing.
#pragma once

#include "platform/opener.h"

namespace fw {

class GioOpener final : public Opener {
public:
    Result<void> open(const std::string& target) override;
};

// The URI GIO launches for a target: the target itself when it has a scheme, otherwise the
// file:// URI of the path (made absolute against the working folder).
std::string opener_uri(const std::string& target);

}  // namespace fw
