// Configuration reader: any input reads or fails cleanly, a configuration that reads is written
// and read back equal, and reading the same JSON as a parsed value gives the same configuration.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "config/config_debug.h"
#include "config/config_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = fw::config_from_json(text);
    if (read.ok()) {
        for (const std::string& written :
             {fw::config_to_pretty_json(*read), fw::config_to_json(*read)}) {
            auto again = fw::config_from_json(written);
            if (!again.ok() || !(*again == *read)) std::abort();
        }
        for (const fw::Page& page : read->pages) {
            for (const auto& slot : page.keys) {
                if (slot && fw::debug_action(slot->action).empty()) std::abort();
            }
        }
    } else if (read.error().text.empty()) {
        std::abort();
    }

    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return 0;
    auto from_value = fw::config_from_value(value);
    if (read.ok() && (!from_value.ok() || !(*from_value == *read))) std::abort();
    (void)fw::settings_from_value(value);
    (void)fw::sound_from_value(value);
    return 0;
}
