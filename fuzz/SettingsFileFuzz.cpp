// The settings file's reading. Whatever a file holds, what is read is written back so that
// reading the written text gives it again: a save never changes what the next start sees.

#include <cstdlib>
#include <string_view>

#include "registry/IniFile.h"

namespace {

bool same(const IniDocument& a, const IniDocument& b) {
    const auto& x = a.Sections();
    const auto& y = b.Sections();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i].Name != y[i].Name || x[i].Keys != y[i].Keys) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const IniDocument read = IniDocument::Parse(text);
    for (const auto& section : read.Sections())
        for (const char* key : {"Name", "Host", "Port", "IsEnable"}) (void)section.Find(key);
    if (!same(read, IniDocument::Parse(read.Text()))) std::abort();
    return 0;
}
