#pragma once
// The script injected at document start that gives the page `window.__TAVIK__`.

#include <string>

#include <nlohmann/json.hpp>

namespace tavik::shell::gtk {

// The name of the script message handler the bridge posts to.
inline constexpr const char* kMessageHandler = "tavik";

// `facts` (JSON object) becomes `__TAVIK__.facts`: what the page services tell the page at load.
std::string bridge_script(const nlohmann::json& facts);

// The script that hands one event to the page's listeners.
std::string event_script(std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace tavik::shell::gtk
