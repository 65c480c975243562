// The simulated deck tells who else has its terminal open: a stale program left retrying a
// terminal's path greets whichever simulator gets that terminal next.
#include "support/deck_sim.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/services.h"

namespace fw {
namespace {

using namespace std::chrono_literals;

TEST(DeckSim, ReportsAnotherProcessWithItsTerminalOpen) {
    DeckSim::Options options;
    options.answer_query = false;  // the stale reader then waits for good
    auto sim = DeckSim::create(std::move(options));
    ASSERT_TRUE(sim.ok()) << sim.error().text;
    const std::string pty = (*sim)->pty_path();
    EXPECT_TRUE((*sim)->other_holders().empty());
    EXPECT_EQ((*sim)->other_holders_text(), "");

    const std::string script = "exec 3<>\"$0\"; printf '?\\n' >&3; read -r line <&3";
    pid_t stale = test::spawn_child({"sh", "-c", script, pty});
    ASSERT_GT(stale, 0);
    const pid_t stale_pid = stale;
    ASSERT_TRUE((*sim)->wait_for_line("?", 10s));
    auto holders = (*sim)->other_holders();
    test::stop_child(stale);

    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, stale_pid);
    const std::string command_line = "sh -c " + script + " " + pty;
    EXPECT_EQ(holders[0].command_line, command_line);
    EXPECT_EQ(holders[0].terminal, pty);
    // Seen at the greeting, it is still told once it has gone.
    EXPECT_EQ((*sim)->other_holders_text(),
              pty + " also open in pid " + std::to_string(holders[0].pid) + ": " + command_line);
}

}  // namespace
}  // namespace fw
