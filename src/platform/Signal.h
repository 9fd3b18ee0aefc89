#pragma once
// An event with its listeners. Single-threaded: the thread that connects emits.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

// Listeners of one event, called in the order they connected. A listener may connect or
// disconnect others while it runs; the change takes effect from the next emission.
template <class... Args>
class Signal {
public:
    using Slot = std::function<void(Args...)>;

    int Connect(Slot slot) {
        slots_.emplace_back(++lastId_, std::make_shared<Slot>(std::move(slot)));
        return lastId_;
    }
    void Disconnect(int id) {
        std::erase_if(slots_, [id](const auto& s) { return s.first == id; });
    }
    void operator()(Args... args) const {
        auto snapshot = slots_;
        for (const auto& s : snapshot) (*s.second)(args...);
    }

private:
    std::vector<std::pair<int, std::shared_ptr<Slot>>> slots_;
    int lastId_ = 0;
};
