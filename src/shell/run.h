// The program's entry: builds the context and the shell, then runs the event loop for good.
#pragma once

#include "platform/platform.h"
#include "shell/page_assets.h"

namespace fw {

// Never returns: the process ends with the event loop's exit code.
[[noreturn]] void run(int argc, char** argv, Platform (*make_platform)(),
                      PageAssets (*page_assets)());

}  // namespace fw
