/*
 * Each mutation notifies through OnChange; BeginUpdate and EndUpdate nest by a counter, and
 * changes inside fold into one notification at the outermost EndUpdate.
 */
#include "platform/Strings.h"

#include <algorithm>

int32_t TStrings::IndexOf(const std::string& s) const {
    auto it = std::find(items_.begin(), items_.end(), s);
    return it == items_.end() ? -1 : static_cast<int32_t>(it - items_.begin());
}

void TStrings::Add(std::string s) {
    items_.push_back(std::move(s));
    changed();
}

void TStrings::Clear() {
    // Clearing an empty list notifies nothing, while Add and Assign always notify.
    if (items_.empty()) return;
    items_.clear();
    changed();
}

void TStrings::Assign(std::vector<std::string> items) {
    items_ = std::move(items);
    changed();
}

void TStrings::EndUpdate() {
    // An EndUpdate without a BeginUpdate is ignored; two Begins then three Adds give one OnChange,
    // at the second End.
    if (updating_ == 0 || --updating_ > 0 || !pending_) return;
    pending_ = false;
    OnChange();
}

void TStrings::changed() {
    if (updating_ > 0)
        pending_ = true;
    else
        OnChange();
}
