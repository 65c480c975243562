// deck-sim: a simulated deck on a pseudo-terminal, to try the program without a deck.
//
//   deck-sim [--version N] [--no-greeting] [--link PATH] [--script FILE] [--stay]
//
// Prints the pseudo-terminal's path; run the program with FERROWAVE_DECK_PORT set to the --link
// path, which follows replugs and leads nowhere once deck-sim is gone (the raw /dev/pts path
// soon names another program's terminal). Every line the program sends is printed as
// "< line"; each other process seen with the terminal open at a greeting is reported on
// standard error. Commands come from the script, then from standard input, one per line:
//   key N | down N | up N | pot N VALUE | hello | version N | send TEXT | sleep MS
//   unplug | replug | stall | resume | stop-reading | start-reading | quit
// "stall" suspends the program's output to the deck; "stop-reading" makes the deck stop reading
// it, so that the terminal fills up as with a deck that hangs.
// Any other line is sent to the program as it is ("K 3 D", "ERR motor").
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "support/deck_sim.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

void say(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void usage() {
    std::fprintf(stderr,
                 "usage: deck-sim [--version N] [--no-greeting] [--link PATH] [--script FILE] "
                 "[--stay]\n");
}

void report(const fw::Result<void>& result) {
    if (!result) say("deck-sim: " + result.error().text);
}

// Runs one command; false for "quit".
bool run_command(fw::DeckSim& sim, const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    unsigned a = 0;
    unsigned b = 0;
    if (word.empty() || word[0] == '#') return true;
    if (word == "quit") return false;
    if (word == "key" && in >> a) {
        report(sim.press(a));
    } else if (word == "down" && in >> a) {
        report(sim.key(a, true));
    } else if (word == "up" && in >> a) {
        report(sim.key(a, false));
    } else if (word == "pot" && in >> a >> b) {
        report(sim.pot(a, b));
    } else if (word == "hello") {
        report(sim.hello());
    } else if (word == "version" && in >> a) {
        sim.set_version(a);
    } else if (word == "send") {
        std::string rest;
        std::getline(in >> std::ws, rest);
        report(sim.send_line(rest));
    } else if (word == "sleep" && in >> a) {
        std::this_thread::sleep_for(std::chrono::milliseconds(a));
    } else if (word == "unplug") {
        sim.unplug();
        say("deck-sim: unplugged");
    } else if (word == "replug") {
        report(sim.replug());
        say("deck-sim: pty " + sim.pty_path());
    } else if (word == "stall") {
        report(sim.stall_output());
    } else if (word == "resume") {
        report(sim.resume_output());
        report(sim.allow_reopen());
    } else if (word == "stop-reading") {
        sim.stop_reading();
    } else if (word == "start-reading") {
        sim.start_reading();
        report(sim.allow_reopen());
    } else {
        report(sim.send_line(line));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    fw::DeckSim::Options options;
    std::string script;
    bool stay = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--version" && has_value) {
            options.version = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--no-greeting") {
            options.answer_query = false;
        } else if (arg == "--link" && has_value) {
            options.link = argv[++i];
        } else if (arg == "--script" && has_value) {
            script = argv[++i];
        } else if (arg == "--stay") {
            stay = true;
        } else {
            usage();
            return 2;
        }
    }
    options.on_line = [](std::string_view line) { say("< " + std::string(line)); };
    // No SA_RESTART: a signal ends a blocked read of standard input.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    auto sim = fw::DeckSim::create(std::move(options));
    if (!sim) {
        std::fprintf(stderr, "deck-sim: %s\n", sim.error().text.c_str());
        return 1;
    }
    say("deck-sim: pty " + (*sim)->pty_path());
    if ((*sim)->port_path() != (*sim)->pty_path()) say("deck-sim: link " + (*sim)->port_path());

    std::string line;
    if (!script.empty()) {
        std::ifstream in(script);
        if (!in) {
            std::fprintf(stderr, "deck-sim: cannot read %s\n", script.c_str());
            return 1;
        }
        while (!g_stop && std::getline(in, line)) {
            if (!run_command(**sim, line)) return 0;
        }
    }
    while (!g_stop && std::getline(std::cin, line)) {
        if (!run_command(**sim, line)) return 0;
    }
    while (stay && !g_stop) pause();
    return 0;
}
