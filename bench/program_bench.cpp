// Figures of the whole program under a private X display, session bus and PulseAudio:
// start-up to the deck's greeting and to the page's first answered command, memory with the
// window open and after it closed and at login, idle CPU with the window closed, and the round
// trip of get_config from the page. The first answer and the memory are taken with the web
// process's JavaScript JIT off, as the window runs it, and on (jit:1), to weigh that switch. Memory counts the program and every process below it (the
// window process and WebKit's).
//
// Start-up and the round trip need to see inside the program, so this executable also runs as
// the program itself ("--probe"): the same run() with the same backends, whose command handler
// notes when the first answer leaves and whose page then times get_config. Its window process
// is the real program's.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/editor_window/editor_protocol.h"
#include "platform/platform.h"
#include "shell/page_assets.h"
#include "shell/run.h"
#include "support/deck_sim.h"
#include "support/program.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "support/x_window.h"

namespace {

using namespace std::chrono_literals;

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// ---- The probe: the program with a timed command handler. ----

std::atomic<bool> g_first_answer{false};
fw::AppShell* g_shell = nullptr;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void start_round_trip();
void start_load(std::size_t index);

// The page times its round trips once it has settled after its first answer.
void note_first_answer() {
    if (g_first_answer.exchange(true)) return;
    say("first-answer " + std::to_string(monotonic_ns()));
    g_shell->dispatch([] {
        if (std::getenv("FW_PROBE_CHANNEL_LOAD")) {
            g_timeout_add_once(
                1500, +[](gpointer) { start_load(0); }, nullptr);
        } else {
            g_timeout_add_once(
                1500, +[](gpointer) { start_round_trip(); }, nullptr);
        }
    });
}

// Runs COUNT get_config calls in the page, each sent when the previous one was answered. The
// page's clock is too coarse for one call, so the handler times the gaps between arrivals: each
// gap is one full trip, page to program and back.
constexpr const char* round_trip_script = R"JS((() => {
  window.__rt = null;
  const ipc = window.__FERROWAVE_IPC__;
  let errors = 0;
  const started = performance.now();
  const one = (left) => {
    if (left === 0) { window.__rt = {errors, total: performance.now() - started}; return; }
    ipc.post({cmd: 'get_config', args: {}}).then((reply) => {
      if (!reply || !('ok' in reply)) errors++;
      one(left - 1);
    });
  };
  one(COUNT);
  return 0;
})())JS";

bool g_timing_round_trips = false;  // main thread
std::vector<std::int64_t> g_arrivals;

void report_round_trips(const std::string& page_result) {
    g_timing_round_trips = false;
    nlohmann::json gaps = nlohmann::json::array();
    for (std::size_t i = 1; i < g_arrivals.size(); ++i) {
        gaps.push_back(static_cast<double>(g_arrivals[i] - g_arrivals[i - 1]) / 1e6);
    }
    auto page = nlohmann::json::parse(page_result, nullptr, false);
    say("round-trip " + nlohmann::json({{"page", page}, {"gaps_ms", gaps}}).dump());
}

void poll_round_trip() {
    g_shell->evaluate_in_editor("window.__rt ?? null", [](fw::Result<std::string> result) {
        std::string text = result ? *result : "null";
        if (text == "null") {
            g_timeout_add_once(100, +[](gpointer) { poll_round_trip(); }, nullptr);
            return;
        }
        report_round_trips(text);
    });
}

void start_round_trip() {
    std::string script = round_trip_script;
    script.replace(script.find("COUNT"), 5, "2001");
    g_arrivals.clear();
    g_timing_round_trips = true;
    g_shell->evaluate_in_editor(script, [](fw::Result<std::string>) { poll_round_trip(); });
}

// ---- The channel under load: a burst of get_config, then one long line, from the page. ----
// The probe reports its own resident memory before, at its peak and 3 s after each, and for the
// long line the longest the main loop went without running a 5 ms timer.

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    }
    return 0;
}

// The peak resident size counts from here on.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

constexpr const char* flood_script = R"JS((() => {
  const post = window.__FERROWAVE_IPC__.post;
  const flood = window.__flood = {ok: 0, err: 0, done: false};
  const all = [];
  for (let i = 0; i < 100000; i++) {
    all.push(post({cmd: 'get_config', args: {}}).then(
        (r) => { if ('ok' in r) flood.ok++; else flood.err++; }));
  }
  Promise.all(all).then(() => { flood.done = true; });
  return 0;
})())JS";

// Every answer in, or none for 5 s: requests the program dropped never settle.
constexpr const char* flood_over = R"JS((() => {
  const f = window.__flood;
  if (f.done) return true;
  const settled = f.ok + f.err;
  if (settled !== f.settled) { f.settled = settled; f.since = Date.now(); return false; }
  return Date.now() - f.since > 5000;
})())JS";

constexpr const char* long_line_script = R"JS((() => {
  window.__long = null;
  window.__FERROWAVE_IPC__.post({cmd: 'sound_duration', args: {path: '/' + 'x'.repeat(31 << 20)}})
    .then((r) => { window.__long = JSON.stringify(r); });
  return 0;
})())JS";

struct LoadRun {
    const char* name;
    const char* script;
    const char* done;  // a page expression that is true once every answer is in
    const char* result;
    long rss_before_kib = 0;
    long peak_kib = 0;
    std::int64_t last_beat_ns = 0;
    std::int64_t longest_gap_ns = 0;
    guint beat = 0;
    std::string page;
};

LoadRun g_runs[] = {
    {"flood", flood_script, flood_over, "window.__flood", 0, 0, 0, 0, 0, {}},
    {"long-line", long_line_script, "window.__long !== null", "window.__long", 0, 0, 0, 0, 0, {}},
};

void finish_load(std::size_t index) {
    LoadRun& run = g_runs[index];
    run.peak_kib = status_kib("VmHWM");
    g_source_remove(run.beat);
    // Memory given back once things are quiet.
    g_timeout_add_once(
        3000,
        +[](gpointer data) {
            auto index = reinterpret_cast<std::size_t>(data);
            LoadRun& run = g_runs[index];
            nlohmann::json report = {
                {"rss_before_kib", run.rss_before_kib},
                {"peak_kib", run.peak_kib},
                {"rss_after_kib", status_kib("VmRSS")},
                {"longest_gap_ms", static_cast<double>(run.longest_gap_ns) / 1e6},
                {"page", nlohmann::json::parse(run.page, nullptr, false)}};
            say(std::string(run.name) + " " + report.dump());
            if (index + 1 < std::size(g_runs)) start_load(index + 1);
        },
        reinterpret_cast<gpointer>(index));
}

void poll_load(std::size_t index) {
    g_shell->evaluate_in_editor(g_runs[index].done, [index](fw::Result<std::string> result) {
        if (!result || *result != "true") {
            g_timeout_add_once(
                100, +[](gpointer data) { poll_load(reinterpret_cast<std::size_t>(data)); },
                reinterpret_cast<gpointer>(index));
            return;
        }
        g_shell->evaluate_in_editor(g_runs[index].result, [index](fw::Result<std::string> r) {
            g_runs[index].page = r ? *r : "null";
            finish_load(index);
        });
    });
}

void start_load(std::size_t index) {
    LoadRun& run = g_runs[index];
    run.rss_before_kib = status_kib("VmRSS");
    reset_peak();
    run.last_beat_ns = monotonic_ns();
    run.beat = g_timeout_add(
        5,
        +[](gpointer data) -> gboolean {
            LoadRun& run = *static_cast<LoadRun*>(data);
            std::int64_t now = monotonic_ns();
            run.longest_gap_ns = std::max(run.longest_gap_ns, now - run.last_beat_ns);
            run.last_beat_ns = now;
            return G_SOURCE_CONTINUE;
        },
        &run);
    g_shell->evaluate_in_editor(run.script, [index](fw::Result<std::string>) { poll_load(index); });
}

std::string program_path();

fw::Platform probe_platform() {
    fw::Platform platform = fw::make_platform();
    // The window process is the real program's.
    auto inner = [](fw::CommandHandler commands) {
        return fw::make_glib_shell({program_path(), std::string(fw::EDITOR_WINDOW_ARG)},
                                   std::move(commands));
    };
    platform.make_shell = [inner](fw::CommandHandler commands) {
        fw::CommandHandler timed = [commands](fw::CommandRequest&& request) {
            if (g_timing_round_trips && request.name == "get_config") {
                g_arrivals.push_back(monotonic_ns());
            }
            request.responder = fw::Responder(
                [inner = std::move(request.responder)](bool ok, fw::AnswerJson value) mutable {
                    note_first_answer();
                    if (ok)
                        inner.success(std::move(value));
                    else
                        inner.failure(std::move(value));
                });
            // An unknown command is answered by the shell with the same responder.
            return commands(std::move(request));
        };
        auto shell = inner(std::move(timed));
        if (shell) {
            (*shell)->dispatch([] {
                g_shell->dispatch([] { say("setup-done " + std::to_string(monotonic_ns())); });
            });
        }
        if (shell) g_shell = shell->get();
        return shell;
    };
    return platform;
}

[[noreturn]] void probe_main(int argc, char** argv) {
    say("main " + std::to_string(monotonic_ns()));
    // The program proper takes no "--probe".
    (void)argc;
    fw::run(1, argv, probe_platform, fw::embedded_page_assets);
}

// ---- The measuring side. ----

std::string self_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string program_path() {
    return (std::filesystem::path(self_path()).parent_path().parent_path() / "ferrowave").string();
}

// A fresh home for one run of the program: configuration, autostart entry, single instance.
struct Home {
    fw::test::TempDir dir;
    fw::test::EnvGuard home{"HOME", dir.path().string()};
    fw::test::EnvGuard config{"XDG_CONFIG_HOME", (dir / "config").string()};
    fw::test::EnvGuard runtime{"XDG_RUNTIME_DIR", make_runtime()};

    std::string make_runtime() {
        auto run = dir / "run";
        std::filesystem::create_directories(run);
        ::chmod(run.c_str(), 0700);
        return run.string();
    }
    std::filesystem::path log() const { return dir / "program.log"; }
};

// The line of the log that starts with word, once it appears.
std::optional<std::string> wait_for_line(const std::filesystem::path& log, const std::string& word,
                                         std::chrono::milliseconds limit) {
    std::optional<std::string> found;
    fw::test::eventually(
        [&] {
            std::istringstream lines(fw::test::read_file(log));
            std::string line;
            while (std::getline(lines, line)) {
                if (line.rfind(word + " ", 0) == 0) {
                    found = line.substr(word.size() + 1);
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

struct TreeMemory {
    fw::test::Memory main;
    fw::test::Memory total;
    std::size_t processes = 0;
    // RSS of the processes below the program whose kernel name starts with name: "ferrowave"
    // for the window, "WebKitWebProces", "WebKitNetworkPr".
    long rss_kib_of(std::string_view name) const {
        long kib = 0;
        for (const auto& [n, m] : below) {
            if (n.starts_with(name)) kib += m.rss_kib;
        }
        return kib;
    }
    long pss_kib_of(std::string_view name) const {
        long kib = 0;
        for (const auto& [n, m] : below) {
            if (n.starts_with(name)) kib += m.pss_kib;
        }
        return kib;
    }
    std::vector<std::pair<std::string, fw::test::Memory>> below;
};

TreeMemory tree_memory(pid_t pid) {
    TreeMemory memory;
    memory.main = fw::test::memory_of(pid);
    memory.total = memory.main;
    memory.processes = 1;
    for (pid_t child : fw::test::descendants(pid)) {
        auto m = fw::test::memory_of(child);
        memory.total.rss_kib += m.rss_kib;
        memory.total.pss_kib += m.pss_kib;
        memory.total.private_kib += m.private_kib;
        memory.below.emplace_back(fw::test::process_name(child), m);
        ++memory.processes;
    }
    return memory;
}

// Mapped files of pid whose path holds one of the words.
std::size_t mapped_count(pid_t pid, std::initializer_list<const char*> words) {
    std::istringstream maps(
        fw::test::read_file(std::filesystem::path("/proc") / std::to_string(pid) / "maps"));
    std::string line;
    std::size_t count = 0;
    while (std::getline(maps, line)) {
        for (const char* word : words) {
            if (line.find(word) != std::string::npos) {
                ++count;
                break;
            }
        }
    }
    return count;
}

long tree_ticks(pid_t pid) {
    long ticks = fw::test::cpu_ticks(pid);
    for (pid_t child : fw::test::descendants(pid)) ticks += fw::test::cpu_ticks(child);
    return ticks;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// The web process's JavaScript JIT, which the window turns off unless the environment says.
std::optional<std::string> jit_setting(const benchmark::State& state) {
    return state.range(0) != 0 ? std::optional<std::string>("1") : std::nullopt;
}

void BM_StartToFirstAnswer(benchmark::State& state) {
    double setup_ms = 0;
    int runs = 0;
    fw::test::EnvGuard jit("JSC_useJIT", jit_setting(state));
    for (auto _ : state) {
        Home home;
        std::int64_t started = monotonic_ns();
        fw::test::ChildProcess probe({self_path(), "--probe"}, home.log());
        auto line = wait_for_line(home.log(), "first-answer", 60s);
        if (!line) {
            std::fprintf(stderr, "%s\n", fw::test::read_file(home.log()).c_str());
            state.SkipWithError("no answer from the page");
            return;
        }
        state.SetIterationTime(static_cast<double>(std::stoll(*line) - started) / 1e9);
        if (auto setup = wait_for_line(home.log(), "setup-done", 1s)) {
            setup_ms += static_cast<double>(std::stoll(*setup) - started) / 1e6;
        }
        ++runs;
    }
    // From the spawn to the end of setup (tray and window created), on average.
    if (runs > 0) state.counters["setup_done_ms"] = setup_ms / runs;
}
BENCHMARK(BM_StartToFirstAnswer)
    ->ArgName("jit")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

// From the spawn of the program, started at login, to the "?" the deck receives.
void BM_StartToGreeting(benchmark::State& state) {
    for (auto _ : state) {
        Home home;
        std::atomic<std::int64_t> greeted{0};
        fw::DeckSim::Options options;
        options.on_line = [&](std::string_view line) {
            if (line == "?" && greeted.load() == 0) greeted = monotonic_ns();
        };
        auto deck = fw::DeckSim::create(std::move(options));
        if (!deck) {
            state.SkipWithError(deck.error().text.c_str());
            return;
        }
        fw::test::EnvGuard port("FERROWAVE_DECK_PORT", (*deck)->pty_path());
        std::int64_t started = monotonic_ns();
        fw::test::ChildProcess program({program_path(), "--autostart"}, home.log());
        if (!fw::test::eventually([&] { return greeted.load() != 0; }, 30s)) {
            state.SkipWithError("no greeting");
            return;
        }
        state.SetIterationTime(static_cast<double>(greeted.load() - started) / 1e9);
    }
}
BENCHMARK(BM_StartToGreeting)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_GetConfigRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        Home home;
        fw::test::ChildProcess probe({self_path(), "--probe"}, home.log());
        auto line = wait_for_line(home.log(), "round-trip", 120s);
        if (!line) {
            state.SkipWithError("no round trips from the page");
            return;
        }
        auto result = nlohmann::json::parse(*line, nullptr, false);
        std::vector<double> times = result.value("gaps_ms", std::vector<double>{});
        if (times.empty()) {
            state.SkipWithError("no round trips from the page");
            return;
        }
        std::sort(times.begin(), times.end());
        auto at = [&](double q) { return times[static_cast<std::size_t>(q * (times.size() - 1))]; };
        const nlohmann::json& page = result["page"];
        state.counters["n"] = static_cast<double>(times.size());
        state.counters["errors"] = page.value("errors", 0);
        state.counters["mean_ms"] =
            page.value("total", 0.0) / static_cast<double>(times.size() + 1);
        state.counters["p50_ms"] = at(0.50);
        state.counters["p99_ms"] = at(0.99);
        state.counters["max_ms"] = times.back();
        state.SetIterationTime(at(0.50) / 1000.0);
    }
}
BENCHMARK(BM_GetConfigRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

// The resident program's memory and main loop while the page sends 100,000 get_config at once,
// and then one line of 31 MiB.
void BM_ChannelUnderLoad(benchmark::State& state) {
    for (auto _ : state) {
        Home home;
        fw::test::EnvGuard load("FW_PROBE_CHANNEL_LOAD", "1");
        fw::test::ChildProcess probe({self_path(), "--probe"}, home.log());
        auto flood = wait_for_line(home.log(), "flood", 300s);
        auto long_line = wait_for_line(home.log(), "long-line", 120s);
        if (!flood || !long_line) {
            state.SkipWithError("no report from the probe");
            return;
        }
        auto f = nlohmann::json::parse(*flood, nullptr, false);
        auto l = nlohmann::json::parse(*long_line, nullptr, false);
        auto mib_of = [](const nlohmann::json& j, const char* key) {
            return static_cast<double>(j.value(key, 0L)) / 1024.0;
        };
        state.counters["flood_ok"] = f["page"].value("ok", 0);
        state.counters["flood_err"] = f["page"].value("err", 0);
        state.counters["flood_rss_before_MiB"] = mib_of(f, "rss_before_kib");
        state.counters["flood_peak_MiB"] = mib_of(f, "peak_kib");
        state.counters["flood_rss_after_MiB"] = mib_of(f, "rss_after_kib");
        state.counters["line_rss_before_MiB"] = mib_of(l, "rss_before_kib");
        state.counters["line_peak_MiB"] = mib_of(l, "peak_kib");
        state.counters["line_rss_after_MiB"] = mib_of(l, "rss_after_kib");
        state.counters["line_longest_loop_gap_ms"] = l.value("longest_gap_ms", 0.0);
        state.counters["line_answered"] = l["page"].is_string() ? 1 : 0;
    }
}
BENCHMARK(BM_ChannelUnderLoad)->Unit(benchmark::kSecond)->Iterations(1);

// The real executable: memory with the window open and after it closed, then idle CPU.
void BM_MemoryAndIdleCpu(benchmark::State& state) {
    fw::test::EnvGuard jit("JSC_useJIT", jit_setting(state));
    for (auto _ : state) {
        Home home;
        fw::test::ChildProcess program({program_path()}, home.log());
        bool shown = fw::test::eventually(
            [] { return fw::test::visible_windows("^ferrowave$").size() == 1; }, 60s);
        if (!shown) {
            state.SkipWithError("no window");
            return;
        }
        // Let the page load and settle.
        std::this_thread::sleep_for(3s);
        TreeMemory open = tree_memory(program.pid());
        // Mesa's GL in the window process itself (its web process needs its own).
        std::size_t window_gl_maps = 0;
        for (pid_t child : fw::test::descendants(program.pid())) {
            if (fw::test::process_name(child) != "ferrowave") continue;
            window_gl_maps += mapped_count(child, {"LLVM", "swrast", "EGL_mesa", "GLX_mesa"});
        }

        fw::test::request_window_close(fw::test::visible_windows("^ferrowave$").front());
        fw::test::eventually([&] { return fw::test::descendants(program.pid()).empty(); }, 15s);
        std::this_thread::sleep_for(2s);
        TreeMemory closed = tree_memory(program.pid());

        long before = tree_ticks(program.pid());
        auto idle_from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(10s);
        long used = tree_ticks(program.pid()) - before;
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_from).count();

        state.counters["open_main_rss_MiB"] = mib(open.main.rss_kib);
        state.counters["open_total_rss_MiB"] = mib(open.total.rss_kib);
        state.counters["open_total_pss_MiB"] = mib(open.total.pss_kib);
        state.counters["open_processes"] = static_cast<double>(open.processes);
        state.counters["open_window_rss_MiB"] = mib(open.rss_kib_of("ferrowave"));
        state.counters["open_web_rss_MiB"] = mib(open.rss_kib_of("WebKitWeb"));
        state.counters["open_window_pss_MiB"] = mib(open.pss_kib_of("ferrowave"));
        state.counters["open_web_pss_MiB"] = mib(open.pss_kib_of("WebKitWeb"));
        state.counters["open_network_rss_MiB"] = mib(open.rss_kib_of("WebKitNetwork"));
        state.counters["open_window_gl_maps"] = static_cast<double>(window_gl_maps);
        state.counters["closed_main_rss_MiB"] = mib(closed.main.rss_kib);
        state.counters["closed_total_rss_MiB"] = mib(closed.total.rss_kib);
        state.counters["closed_total_pss_MiB"] = mib(closed.total.pss_kib);
        state.counters["closed_private_MiB"] = mib(closed.total.private_kib);
        state.counters["closed_processes"] = static_cast<double>(closed.processes);
        // Libraries of the web view or of GL still mapped in the program.
        state.counters["closed_web_gl_maps"] = static_cast<double>(
            mapped_count(program.pid(), {"webkit", "javascriptcore", "LLVM", "libGL", "mesa"}));
        state.counters["idle_cpu_percent"] =
            100.0 * static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
    }
}
BENCHMARK(BM_MemoryAndIdleCpu)->ArgName("jit")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

// Started at login: the window never opened.
void BM_MemoryAtLogin(benchmark::State& state) {
    for (auto _ : state) {
        Home home;
        fw::test::ChildProcess program({program_path(), "--autostart"}, home.log());
        std::this_thread::sleep_for(4s);
        TreeMemory memory = tree_memory(program.pid());
        state.counters["main_rss_MiB"] = mib(memory.main.rss_kib);
        state.counters["main_pss_MiB"] = mib(memory.main.pss_kib);
        state.counters["main_private_MiB"] = mib(memory.main.private_kib);
        state.counters["processes"] = static_cast<double>(memory.processes);
        state.counters["web_gl_maps"] = static_cast<double>(
            mapped_count(program.pid(), {"webkit", "javascriptcore", "LLVM", "libGL", "mesa"}));
    }
}
BENCHMARK(BM_MemoryAtLogin)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--probe") == 0) probe_main(argc, argv);
    // Private services for every run; the session's own are never touched.
    fw::test::PulseServer pulse;
    fw::test::XvfbServer display;
    fw::test::DbusSession bus;
    fw::test::EnvGuard a11y("NO_AT_BRIDGE", "1");
    fw::test::EnvGuard deck("FERROWAVE_DECK_PORT", std::nullopt);
    if (!pulse.running() || !display.running() || !bus.running()) {
        std::fprintf(stderr, "program_bench: private services did not start\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
