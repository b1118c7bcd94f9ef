#include "shell/gtk/bridge_script.hpp"

namespace tavik::shell::gtk {

namespace {

// Messages are JSON texts; each answer is the JSON text {"ok": value} or {"err": failure}, so a
// failure reaches the page exactly as the native side wrote it (an object or a plain string).
constexpr std::string_view kBridge = R"JS((() => {
  if (window.__TAVIK__) return;
  const channel = window.webkit.messageHandlers.tavik;
  const listeners = new Map();
  const send = async (message) => {
    const answer = JSON.parse(await channel.postMessage(JSON.stringify(message)));
    if (Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
    return answer.ok;
  };
  const bridge = {
    invoke: (cmd, args) => send({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args }),
    call: (service, call, args) =>
      send({ kind: 'call', service: String(service), call: String(call), args: args === undefined ? {} : args }),
    listen(event, handler) {
      if (typeof handler !== 'function') throw new TypeError('listen: handler must be a function');
      const key = String(event);
      const entry = { handler };
      if (!listeners.has(key)) listeners.set(key, new Set());
      listeners.get(key).add(entry);
      return () => {
        const set = listeners.get(key);
        if (set && set.delete(entry) && set.size === 0) listeners.delete(key);
      };
    },
    facts: FACTS,
    __emit(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const entry of [...set]) {
        try {
          entry.handler(payload);
        } catch (e) {
          console.error('[tavik] event listener failed', event, e);
        }
      }
    },
  };
  Object.defineProperty(window, '__TAVIK__', { value: Object.freeze(bridge), writable: false, configurable: false });
})();
)JS";

// JSON is a JavaScript expression; invalid UTF-8 in native strings becomes U+FFFD.
template <class Json>
std::string to_js(const Json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string bridge_script(const nlohmann::json& facts) {
    std::string s(kBridge);
    auto pos = s.find("FACTS");
    s.replace(pos, 5, "Object.freeze(" + to_js(facts) + ")");
    return s;
}

std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
    return "window.__TAVIK__ && window.__TAVIK__.__emit(" + to_js(nlohmann::json(std::string(event))) + ", " + to_js(payload) + ");";
}

}  // namespace tavik::shell::gtk
