#include "registry/ItemFields.h"

const std::string& FieldTexts::operator[](std::string_view key) const {
    static const std::string kNone;
    const auto found = Values.find(key);
    return found == Values.end() ? kNone : found->second;
}

std::string& FieldTexts::operator[](std::string_view key) {
    return Values.try_emplace(std::string(key)).first->second;
}

FieldTexts proxyTexts(const std::string& name, const std::string& host, const std::string& port,
                      const std::string& isFive, const std::string& isFour,
                      const std::string& isHTTP, const std::string& user, const std::string& pass,
                      const std::string& secure, const std::string& isEnable,
                      const std::string& queue, const std::string& limit,
                      const std::string& buffer, const std::string& wait) {
    return {name,
            {{"Host", host}, {"Port", port}, {"User", user}, {"Pass", pass}, {"Queue", queue},
             {"Limit", limit}, {"Buffer", buffer}, {"Wait", wait}, {"Five", isFive},
             {"Four", isFour}, {"HTTP", isHTTP}, {"Secure", secure}, {"Enable", isEnable}}};
}
