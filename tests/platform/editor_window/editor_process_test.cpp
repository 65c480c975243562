// The program's side of the editor window's process, with small shell scripts standing in for
// the window: they speak the line protocol on descriptor 3.
#include "platform/editor_window/editor_process.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "core/concat.h"
#include "support/fifo.h"
#include "support/log_capture.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using ordered_json = nlohmann::ordered_json;

using test::pump_until;

class EditorProcessTest : public ::testing::Test {
protected:
    // The window is /bin/sh running script; answers to the commands are given by the handler.
    std::unique_ptr<EditorProcess> start(const std::string& script) {
        return std::make_unique<EditorProcess>(
            std::vector<std::string>{"/bin/sh", "-c", script},
            [this](CommandRequest&& request) { return handle(request); },
            [](std::function<void()> fn) {
                auto* held = new std::function<void()>(std::move(fn));
                g_idle_add(
                    +[](gpointer data) -> gboolean {
                        std::unique_ptr<std::function<void()>> work(
                            static_cast<std::function<void()>*>(data));
                        (*work)();
                        return G_SOURCE_REMOVE;
                    },
                    held);
            });
    }

    bool handle(CommandRequest& request) {
        names.push_back(request.name);
        if (request.name == "app_info") {
            request.responder.success(
                {{"version", "1.0.0"}, {"firmware", nullptr}, {"supportedFirmware", 1}});
            return true;
        }
        if (request.name == "later") {
            held.push_back(std::move(request.responder));
            return true;
        }
        if (request.name == "big") {
            request.responder.success(std::string(16 * 1024, 'b'));
            return true;
        }
        if (request.name == "size") {
            request.responder.success(request.args.dump().size());
            return true;
        }
        return false;
    }

    std::string path(const std::string& name) { return (dir / name).string(); }
    std::vector<std::string> file_lines(const std::string& name) {
        return test::read_lines(dir / name);
    }

    test::TempDir dir;
    test::LogCapture log;
    std::vector<std::string> names;
    std::vector<Responder> held;
};

TEST_F(EditorProcessTest, CommandsAreAnsweredToTheWindowThatAskedWithKeysInOrder) {
    auto editor = start(
        "printf '%s\\n' '{\"type\":\"command\",\"id\":5,\"cmd\":\"app_info\",\"args\":{}}' >&3\n"
        "printf '%s\\n' 'not json' '{\"type\":\"command\",\"id\":\"x\"}' '" +
        std::string(5000, '[') +
        "' >&3\n"
        "printf '%s\\n' '{\"type\":\"command\",\"id\":6,\"cmd\":\"no_such\"}' >&3\n"
        "read -r opening <&3; read -r a <&3; read -r b <&3\n"
        "printf '%s\\n%s\\n' \"$a\" \"$b\" > " +
        path("answers") + "\ncat <&3 > " + path("rest"));
    editor->show();
    ASSERT_TRUE(pump_until([&] { return file_lines("answers").size() == 2; }));
    EXPECT_EQ(
        file_lines("answers"),
        (std::vector<std::string>{
            R"({"type":"answer","id":5,"ok":true,"value":{"version":"1.0.0","firmware":null,"supportedFirmware":1}})",
            R"({"type":"answer","id":6,"ok":false,"value":"command no_such not found"})"}));
    EXPECT_EQ(names, (std::vector<std::string>{"app_info", "no_such"}));
    // The three lines that named nothing to answer are counted, once.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"janela do editor: 3 linhas ilegíveis ignoradas"});
}

// A line that does not decode is still answered when its id can be read, with the error the
// page's bridge gives; the others are logged once, with their count, when the run of them ends.
TEST_F(EditorProcessTest, LinesThatDoNotDecodeAreAnsweredWhenTheirIdCanBeRead) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    auto editor =
        start("printf '%s\\n' '{\"type\":\"command\",\"id\":1,\"cmd\":\"x\",\"args\":" + deep +
              "}' '{\"type\":\"command\",\"id\":2,\"cmd\":7}' "
              "'{\"type\":\"command\",\"id\":-3,\"cmd\":\"x\"}' "
              "'{\"type\":\"command\",\"id\":4.5,\"cmd\":\"x\"}' "
              "'{\"type\":\"command\",\"cmd\":\"x\"}' "
              "'{\"type\":\"command\",\"id\":5,\"cmd\":\"x\",\"args\":{\"a\":' >&3\n"
              "read -r opening <&3; read -r a <&3; read -r b <&3; read -r c <&3\n"
              "printf '%s\\n%s\\n%s\\n' \"$a\" \"$b\" \"$c\" > " +
              path("answers") + "\nexec 3>&-");
    editor->show();
    ASSERT_TRUE(pump_until([&] { return file_lines("answers").size() == 3; }));
    EXPECT_EQ(
        file_lines("answers"),
        (std::vector<std::string>{
            R"({"type":"answer","id":1,"ok":false,"value":"mensagem inválida: JSON aninhado além de 128 níveis"})",
            R"({"type":"answer","id":2,"ok":false,"value":"mensagem inválida"})",
            R"({"type":"answer","id":5,"ok":false,"value":"mensagem inválida: JSON inválido"})"}));
    EXPECT_TRUE(names.empty());
    ASSERT_TRUE(pump_until([&] { return !editor->pid(); }));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"janela do editor: 3 linhas ilegíveis ignoradas"});
}

// A window that asks faster than it reads is served no faster than it takes its answers: the
// program stops reading from it meanwhile, and in the end answers every command, in order.
TEST_F(EditorProcessTest, ABurstOfCommandsIsAnsweredInFullAndInOrderAsTheWindowReads) {
    constexpr int count = 800;
    ASSERT_TRUE(test::make_fifo(dir / "gate"));
    auto editor = start("awk 'BEGIN { for (i = 1; i <= " + std::to_string(count) +
                        "; i++) printf \"{\\\"type\\\":\\\"command\\\",\\\"id\\\":%d,"
                        "\\\"cmd\\\":\\\"big\\\"}\\n\", i }' >&3\n"
                        "read -r _ < " +
                        path("gate") + "\ncat <&3 > " + path("got"));
    editor->show();
    // Answers of 16 KiB each: a few hundred fill what is queued for the window.
    ASSERT_TRUE(pump_until([&] { return names.size() >= 64; }));
    for (int i = 0; i < 200; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_LT(names.size(), 500u) << "commands taken while the window read nothing";

    int gate = ::open((dir / "gate").c_str(), O_WRONLY);
    ASSERT_GE(gate, 0);
    ASSERT_EQ(::write(gate, "go\n", 3), 3);
    ::close(gate);
    const std::string value(16 * 1024, 'b');
    auto answer = [&](int id) {
        return R"({"type":"answer","id":)" + std::to_string(id) + R"(,"ok":true,"value":")" +
               value + "\"}";
    };
    std::string expected = std::string(R"({"type":"show"})") + "\n";
    for (int id = 1; id <= count; ++id) expected += answer(id) + "\n";
    ASSERT_TRUE(pump_until([&] {
        std::error_code ec;
        return std::filesystem::file_size(dir / "got", ec) == expected.size();
    }));
    EXPECT_TRUE(test::read_file(dir / "got") == expected);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(count));
    EXPECT_TRUE(log.lines().empty());
}

// Events for a window that does not read are dropped past a bound, never its answers; the
// drops are logged once, with their count, when it reads again.
TEST_F(EditorProcessTest, EventsForAWindowThatDoesNotReadAreDroppedAndCountedOnce) {
    ASSERT_TRUE(test::make_fifo(dir / "gate"));
    auto editor = start("read -r _ < " + path("gate") + "\ncat <&3 > " + path("got"));
    editor->prepare();
    const std::string payload(1000, 'p');
    constexpr int sent = 5000;
    for (int i = 0; i < sent; ++i) editor->emit("sound-progress", payload);
    int gate = ::open((dir / "gate").c_str(), O_WRONLY);
    ASSERT_GE(gate, 0);
    ASSERT_EQ(::write(gate, "go\n", 3), 3);
    ::close(gate);
    ASSERT_TRUE(pump_until([&] { return !log.lines().empty(); }));
    const std::string line = log.lines().front();
    const std::string prefix = "janela do editor: ";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    const std::size_t dropped = std::stoul(line.substr(prefix.size()));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               concat(prefix, dropped, " eventos descartados (a janela não lia)")});
    EXPECT_GT(dropped, 0u);
    // Every event not dropped arrives, in order.
    ASSERT_TRUE(pump_until([&] { return file_lines("got").size() == sent - dropped; }));
    EXPECT_EQ(file_lines("got").back(),
              R"({"type":"event","event":"sound-progress","payload":")" + payload + "\"}");
}

// A line too long to read on the main loop is read beside it; the lines after it wait their
// turn. One of many small values is refused before it is built, and answered.
TEST_F(EditorProcessTest, LongLinesAreAnsweredInTheirTurn) {
    auto editor = start(
        "{ printf '{\"type\":\"command\",\"id\":1,\"cmd\":\"size\",\"args\":{\"s\":\"'; "
        "head -c 1500000 /dev/zero | tr '\\0' x; printf '\"}}\\n'; "
        "printf '{\"type\":\"command\",\"id\":2,\"cmd\":\"size\",\"args\":['; "
        "yes 0, | head -n 1000000 | tr -d '\\n'; printf '0]}\\n'; "
        "printf '{\"type\":\"command\",\"id\":3,\"cmd\":\"size\"}\\n'; } >&3\n"
        "read -r opening <&3; read -r a <&3; read -r b <&3; read -r c <&3\n"
        "printf '%s\\n%s\\n%s\\n' \"$a\" \"$b\" \"$c\" > " +
        path("answers"));
    editor->show();
    ASSERT_TRUE(pump_until([&] { return file_lines("answers").size() == 3; }));
    EXPECT_EQ(
        file_lines("answers"),
        (std::vector<std::string>{
            R"({"type":"answer","id":1,"ok":true,"value":1500008})",
            R"({"type":"answer","id":2,"ok":false,"value":"mensagem inválida: JSON com valores demais para o seu tamanho"})",
            R"({"type":"answer","id":3,"ok":true,"value":2})"}));
}

TEST_F(EditorProcessTest, EventsGoToTheRunningWindowOnlyAndShowNeverStartsASecond) {
    auto editor = start("echo started >> " + path("starts") + "; cat <&3 > " + path("got"));
    editor->emit("device-status", true);  // no window process: dropped
    EXPECT_FALSE(editor->pid());
    // Prepared, the process runs but is not told to show its window.
    editor->prepare();
    ASSERT_TRUE(editor->pid());
    pid_t first = *editor->pid();
    editor->prepare();
    editor->emit("device-status", true);
    editor->show();
    editor->show();
    editor->emit("sound-progress",
                 ordered_json::array({{{"page", 0}, {"key", 2}, {"progress", 0.5}}}));
    ASSERT_TRUE(pump_until([&] { return file_lines("got").size() == 4; }));
    EXPECT_EQ(
        file_lines("got"),
        (std::vector<std::string>{
            R"({"type":"event","event":"device-status","payload":true})", R"({"type":"show"})",
            R"({"type":"show"})",
            R"({"type":"event","event":"sound-progress","payload":[{"page":0,"key":2,"progress":0.5}]})"}));
    EXPECT_EQ(editor->pid(), first);
    EXPECT_EQ(file_lines("starts").size(), 1u);
}

TEST_F(EditorProcessTest, TheChannelIsTheOnlyDescriptorTheWindowProcessGets) {
    // The shell gives way to cat, which then holds exactly what the window process was given
    // (its standard input now being the channel too).
    auto editor = start("exec cat <&3 >/dev/null");
    editor->show();
    ASSERT_TRUE(editor->pid());
    std::string proc = "/proc/" + std::to_string(*editor->pid());
    ASSERT_TRUE(pump_until([&] { return test::read_file(proc + "/comm") == "cat\n"; }));
    auto fds = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ec)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    // cat may hold a file of its own for a moment while it starts; an inherited one would stay.
    const std::vector<std::string> expected = {"0", "1", "2", "3"};
    EXPECT_TRUE(pump_until([&] { return fds() == expected; }));
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/3").string().rfind("socket:", 0), 0u);
}

TEST_F(EditorProcessTest, AnEndOtherThanAClosedWindowIsLoggedOnceAndTheNextShowStartsAfresh) {
    struct Case {
        const char* label;
        std::string script;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"closed", "exit 0", {}},
        {"unavailable", "exit 3", {}},
        {"failed", "exit 1", {"janela do editor caiu: código 1"}},
        {"killed", "kill -9 $$", {"janela do editor caiu: sinal 9 (Killed)"}},
        {"crashed", "kill -SEGV $$", {"janela do editor caiu: sinal 11 (Segmentation fault)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        log.clear();
        // The first line is the opening "show", the second the test's cue to end.
        auto editor = start("echo started >> " + path(c.label) +
                            "; read -r _ <&3; read -r _ <&3; " + c.script);
        editor->show();
        ASSERT_TRUE(editor->pid());
        pid_t first = *editor->pid();
        editor->show();  // the script's cue to end
        ASSERT_TRUE(pump_until([&] { return !editor->pid(); }));
        EXPECT_EQ(::kill(first, 0), -1) << "reaped";
        for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
        EXPECT_EQ(log.lines(), c.logged);
        editor->emit("firmware", 1);  // dropped, no window
        editor->show();
        ASSERT_TRUE(editor->pid());
        EXPECT_NE(*editor->pid(), first);
        EXPECT_TRUE(pump_until([&] { return file_lines(c.label).size() == 2; }));
    }
}

TEST_F(EditorProcessTest, AShowWhileTheWindowIsEndingOpensANewOneOnceItHasEnded) {
    ASSERT_TRUE(test::make_fifo(dir / "gate"));
    // The first window closes its end of the channel and waits at the gate before it ends; the
    // second records what it is told.
    auto editor =
        start("if [ -e " + path("first") + " ]; then exec cat <&3 > " + path("got") +
              "; fi\ntouch " + path("first") + "; exec 3>&-; read -r _ < " + path("gate"));
    editor->show();
    ASSERT_TRUE(editor->pid());
    pid_t first = *editor->pid();
    // Evaluations asked while the channel was open fail when it closes, so every answer counts.
    auto failures = std::make_shared<int>(0);
    ASSERT_TRUE(pump_until([&] {
        editor->evaluate("1", [failures](Result<std::string> r) { *failures += r.ok() ? 0 : 1; });
        return *failures > 0;
    }));
    editor->show();
    EXPECT_EQ(editor->pid(), first) << "never a second window process";
    int gate = ::open((dir / "gate").c_str(), O_WRONLY);
    ASSERT_GE(gate, 0);
    ASSERT_EQ(::write(gate, "go\n", 3), 3);
    ::close(gate);
    ASSERT_TRUE(pump_until([&] { return editor->pid() && *editor->pid() != first; }));
    ASSERT_TRUE(pump_until([&] { return file_lines("got").size() == 1; }));
    EXPECT_EQ(file_lines("got"), std::vector<std::string>{R"({"type":"show"})"});
}

TEST_F(EditorProcessTest, EvaluationsAnswerAndFailWhenTheWindowGoes) {
    auto editor = start(
        "read -r opening <&3\nread -r line <&3\n"
        "printf '%s\\n' "
        "'{\"type\":\"evaluated\",\"id\":1,\"ok\":true,\"text\":\"\\\"ferrowave\\\"\"}' >&3\n"
        "read -r line <&3\nexit 0");
    editor->show();
    std::optional<Result<std::string>> first;
    std::optional<Result<std::string>> second;
    editor->evaluate("document.title", [&](Result<std::string> r) { first = std::move(r); });
    ASSERT_TRUE(pump_until([&] { return first.has_value(); }));
    ASSERT_TRUE(first->ok()) << first->error().text;
    EXPECT_EQ(first->value(), "\"ferrowave\"");
    editor->evaluate("document.body", [&](Result<std::string> r) { second = std::move(r); });
    ASSERT_TRUE(pump_until([&] { return second.has_value(); }));
    ASSERT_FALSE(second->ok());
    EXPECT_EQ(second->error().text, "janela do editor fechada");
}

TEST_F(EditorProcessTest, AnAnswerForAWindowThatIsGoneNeverReachesTheNextOne) {
    auto editor = start(
        "printf '%s\\n' '{\"type\":\"command\",\"id\":1,\"cmd\":\"later\",\"args\":{}}' >&3\n"
        "printf '%s\\n' '{\"type\":\"command\",\"id\":2,\"cmd\":\"later\",\"args\":{}}' >&3\n"
        "echo started >> " +
        path("starts") +
        "\n"
        "read -r opening <&3; read -r cue <&3; kill -9 $$");
    editor->show();
    ASSERT_TRUE(pump_until([&] { return held.size() == 2; }));
    editor->show();  // the first window's cue to die
    ASSERT_TRUE(pump_until([&] { return !editor->pid(); }));
    // The next window records what it receives; the old answers must not be among it.
    auto second = start("cat <&3 > " + path("second"));
    editor.reset();
    second->show();
    held[0].success("late");
    held.clear();  // the other one is dropped unanswered
    second->emit("firmware", 1);
    ASSERT_TRUE(pump_until([&] { return file_lines("second").size() == 2; }));
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    second->emit("firmware", 2);
    ASSERT_TRUE(pump_until([&] { return file_lines("second").size() >= 3; }));
    EXPECT_EQ(file_lines("second"),
              (std::vector<std::string>{R"({"type":"show"})",
                                        R"({"type":"event","event":"firmware","payload":1})",
                                        R"({"type":"event","event":"firmware","payload":2})"}));
}

}  // namespace
}  // namespace fw
