// Deck line parsing against a plain split of the same line, and folding one screen label.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "protocol/device_line.h"
#include "protocol/oled_text.h"

namespace {

// The lines are built once, on first call, so neither benchmark pays for building them inside its
// timed loop. Both benchmarks cycle through the same six lines, which mix CRLF and LF endings.
const std::vector<std::string>& sample_lines() {
    static const std::vector<std::string> lines = {
        "K 5 D\r\n",           "K 11 U\n",           "P 1 1023\n", "P 0 512\n",
        "HELLO ferrowave 1\n", "ERR motor parado\n",
    };
    return lines;
}

// What a naive reader would do: split at blanks into owned strings.
std::vector<std::string> split_blanks(const std::string& line) {
    std::vector<std::string> tokens;
    std::string token;
    // Space, tab, CR and LF each end a token, and runs of them give no empty tokens, so "K 5
    // D\r\n" yields "K", "5" and "D".
    for (const char c : line) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!token.empty()) tokens.push_back(std::move(token));
            // A moved-from string is valid but unspecified, so clear() makes sure the next token
            // starts empty.
            token.clear();
        } else {
            token.push_back(c);
        }
    }
    // A line with no trailing blank still yields its last token.
    if (!token.empty()) tokens.push_back(std::move(token));
    return tokens;
}

void BM_ParseDeviceLine(benchmark::State& state) {
    const auto& lines = sample_lines();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fw::parse_device_line(lines[i]));
        // The index wraps modulo 6, so each line is parsed in turn.
        i = (i + 1) % lines.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseDeviceLine);

void BM_SplitLineBaseline(benchmark::State& state) {
    const auto& lines = sample_lines();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(split_blanks(lines[i]));
        i = (i + 1) % lines.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SplitLineBaseline);

void BM_FoldLabel(benchmark::State& state) {
    const std::vector<std::string> labels = {"Próxima página", "Microfone mudo!!", "Ação rápida 😀",
                                             "Volume geral 100"};
    std::size_t i = 0;
    for (auto _ : state) {
        // The labels carry multi-byte UTF-8 accents and an emoji, and "Volume geral 100" is plain
        // ASCII for comparison.
        benchmark::DoNotOptimize(fw::fold_oled_text(labels[i], fw::OLED_LINE_CHARS));
        i = (i + 1) % labels.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FoldLabel);

}  // namespace
