// Installs or removes the virtual microphone once, as the program's commands do, on the audio
// server and configuration folder of its environment: a program of its own for the tests of
// several programs at once, of a process killed half-way and of another user's rights.
//
//   virtual-mic-tool install|uninstall ANSWER_FILE
//
// ANSWER_FILE gets "ok" or the error text; the exit status is 0 or 1.
#include <fstream>
#include <iostream>
#include <string_view>

#include "core/log.h"
#include "platform/linux/virtual_mic/pulse_virtual_mic.h"

int main(int argc, char** argv) {
    const std::string_view action = argc == 3 ? argv[1] : "";
    if (action != "install" && action != "uninstall") {
        std::cerr << "usage: virtual-mic-tool install|uninstall ANSWER_FILE\n";
        return 2;
    }
    auto installer = fw::make_pulse_virtual_mic();
    const fw::Result<void> done =
        action == "install" ? installer->install() : installer->uninstall();
    std::ofstream(argv[2]) << (done ? "ok" : done.error().text);
    fw::flush_logs();
    return done ? 0 : 1;
}
