#include "registry/ItemFields.h"

const std::string& FieldTexts::operator[](std::string_view key) const {
    static const std::string kNone;
    const auto found = Values.find(key);
    return found == Values.end() ? kNone : found->second;
}

std::string& FieldTexts::operator[](std::string_view key) {
    return Values.try_emplace(std::string(key)).first->second;
}
