// Reading a 50-page configuration: our reader against nlohmann::json::parse of the same text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "config/config_json.h"
#include "core/concat.h"

namespace {

// Builds 50 pages whose key kind is chosen by k % 6, for example k=7 gives 1 and so PlaySound;
// every slot with k % 6 == 5 stays empty. Names and labels carry non-ASCII characters and quotes,
// so escaping is exercised.
fw::Config fifty_pages() {
    fw::Config config;
    for (int p = 0; p < 50; ++p) {
        fw::Page page;
        page.name = fw::concat("Página ", p);
        for (std::size_t k = 0; k < fw::KEYS_PER_PAGE; ++k) {
            std::string label = fw::concat("tecla ", k, " \"", p, "\"");
            switch (k % 6) {
                case 0:
                    page.keys[k] = fw::KeyConfig{label, fw::action::Hotkey{"cmd+shift+k"}};
                    break;
                case 1:
                    page.keys[k] = fw::KeyConfig{
                        label,
                        fw::action::PlaySound{fw::Sound{fw::concat("/home/u/sons/som ", k, ".mp3"),
                                                        fw::SoundMode::Overlap, false, true, 80}}};
                    break;
                case 2:
                    page.keys[k] = fw::KeyConfig{label, fw::action::Text{"olá, mundo\n"}};
                    break;
                case 3:
                    page.keys[k] = fw::KeyConfig{label, fw::action::GotoPage{std::uint64_t(p)}};
                    break;
                case 4:
                    page.keys[k] = fw::KeyConfig{label, fw::action::Media{fw::MediaKey::Next}};
                    break;
                default:
                    break;  // empty slot
            }
        }
        config.pages.push_back(std::move(page));
    }
    config.pots[0] = fw::PotConfig{"Volume", fw::pot_target::Master{}};
    config.pots[1] = fw::PotConfig{"App", fw::pot_target::App{"Spotify"}};
    config.mic_device = "USB Mic";
    return config;
}

const std::string& config_text() {
    // A function-local static, built once on first use, so building and serialising the pages is
    // never inside a timed loop.
    static const std::string text = fw::config_to_pretty_json(fifty_pages());
    return text;
}

void BM_ConfigFromJson(benchmark::State& state) {
    const std::string& text = config_text();
    for (auto _ : state) {
        auto config = fw::config_from_json(text);
        if (!config) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(config);
    }
    // Bytes are iterations times text length, so throughput can be compared with the nlohmann
    // parse of the same text.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ConfigFromJson);

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = config_text();
    for (auto _ : state) {
        // Builds only a generic JSON value with no conversion into a Config; it serves as the
        // reference for BM_ConfigFromJson.
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

// The command path: a parsed value read into a configuration.
void BM_ConfigFromValue(benchmark::State& state) {
    // Parsed once, outside the loop, so only the conversion into a Config is timed.
    const nlohmann::json value = nlohmann::json::parse(config_text());
    for (auto _ : state) {
        auto config = fw::config_from_value(value);
        if (!config) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(config);
    }
}
BENCHMARK(BM_ConfigFromValue);

void BM_ConfigToPrettyJson(benchmark::State& state) {
    // Built once, so only serialisation is timed.
    const fw::Config config = fifty_pages();
    for (auto _ : state) {
        auto text = fw::config_to_pretty_json(config);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ConfigToPrettyJson);

}  // namespace
