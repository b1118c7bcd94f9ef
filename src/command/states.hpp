#pragma once
// The shared states: each registered once during set-up and found by its type afterwards.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tavik::command {

class StateRegistry {
public:
    // Registers `value` under T. A second registration of the same type is refused (false)
    // and leaves the first in place.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mu_);
        return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
    }

    // nullptr when T has not been registered.
    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mu_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    template <class T>
    bool has() const { return try_get<T>() != nullptr; }

private:
    mutable std::mutex mu_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace tavik::command
