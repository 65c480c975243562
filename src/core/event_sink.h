// Events from the program to the editor page. The shell implements it; tests record it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fw {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Any thread. Delivers event with payload to every page.
    virtual void emit_all(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // Any thread. Delivers event with payload to the window with this label only.
    virtual void emit_to(std::string_view window, std::string_view event,
                         const nlohmann::ordered_json& payload) = 0;
};

}  // namespace fw
