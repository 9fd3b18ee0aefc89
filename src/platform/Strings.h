#pragma once
// A list of texts, as the run-time library's string list. Single-threaded.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Signal.h"

// A list of texts with an update bracket, so that a control showing it redraws once per
// batch of changes.
class TStrings {
public:
    int32_t Count() const { return static_cast<int32_t>(items_.size()); }
    const std::string& operator[](int32_t i) const { return items_.at(static_cast<size_t>(i)); }
    const std::vector<std::string>& Items() const { return items_; }
    int32_t IndexOf(const std::string& s) const;

    void Add(std::string s);
    void Clear();
    void Assign(std::vector<std::string> items);

    void BeginUpdate() { ++updating_; }
    void EndUpdate();
    bool Updating() const { return updating_ > 0; }

    // The list changed; outside a bracket once per change, inside one once at its end.
    Signal<> OnChange;

private:
    void changed();
    std::vector<std::string> items_;
    int updating_ = 0;
    bool pending_ = false;
};
