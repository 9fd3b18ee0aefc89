// The settings file "Quorvane.ini": read once at the main window's creation into the
// window's options and, through the check and creation routines, the item lists; written
// whole from them after every saved change.

#include <filesystem>

#include "access/AccessRestriction.h"
#include "core/Log.h"
#include "core/QuorBase.h"
#include "form/MainForm.h"
#include "mapper/PortMapper.h"
#include "proxy/ProxyServer.h"
#include "registry/IniFile.h"
#include "registry/ItemFields.h"
#include "registry/ItemTexts.h"
#include "registry/Items.h"
#include "resolver/DomainResolver.h"

namespace {

using Section = IniDocument::Section;

constexpr const char* kMainSection = "Quorvane";

std::filesystem::path settingsPath() {
    return FAppPath + "Quorvane.ini";
}

// The check boxes of the main section, in the order they are loaded and written.
struct BoxKey {
    const char* Key;
    TCheckBox TMainForm::*Box;
};
constexpr BoxKey kBoxKeys[] = {
    {"Start", &TMainForm::StartCheckBox},   {"Hide", &TMainForm::HideCheckBox},
    {"Tray", &TMainForm::TrayCheckBox},     {"Exit", &TMainForm::ExitCheckBox},
    {"Delete", &TMainForm::DeleteCheckBox}, {"Minimize", &TMainForm::MinimizeCheckBox},
    {"Update", &TMainForm::UpdateCheckBox}, {"Log", &TMainForm::LogCheckBox},
    {"HTTPS", &TMainForm::HTTPSCheckBox},   {"Error", &TMainForm::ErrorCheckBox},
};

std::optional<int32_t> integerOf(const Section& s, const char* key) {
    const auto value = s.Find(key);
    return value ? ReadInt32(*value) : std::nullopt;
}

void applyMainSection(const Section& s, TMainForm& form) {
    // A coordinate the file does not name stays where the window is: where the layout
    // puts it, for one that has not been placed yet.
    const auto top = integerOf(s, "Top");
    const auto left = integerOf(s, "Left");
    form.SetPosition(left ? left : form.Left(), top ? top : form.Top());

    // A page that names no tab shows none.
    form.TabControl.SetTabIndex(integerOf(s, "Page").value_or(0));

    if (const auto dns = s.Find("DNS")) form.DomainComboEdit.SetText(std::string(*dns));
    if (const auto interval = integerOf(s, "DNSInt")) form.DomainNumberBox.SetValue(*interval);
    if (const auto time = s.Find("Time")) form.TimeEdit.SetText(std::string(*time));
    form.TimeEdit.OnTyping();  // what depends on the time format follows it

    // Main-section switches are numbers; a word such as "True" leaves the box as it is.
    for (const BoxKey& b : kBoxKeys)
        if (const auto on = integerOf(s, b.Key)) (form.*b.Box).SetChecked(*on != 0);
}

// An item section's key: its value, or the empty text when absent.
std::string valueOf(const Section& s, const char* key) {
    return std::string(s.Find(key).value_or(""));
}
std::string lowerValueOf(const Section& s, const char* key) {
    return lowerCase(valueOf(s, key));
}

bool hasAll(const Section& s, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (!s.Find(key)) return false;
    return true;
}

// The kind's texts from its section; none when the section lacks a key the kind needs.
template <class Item>
std::optional<FieldTexts> sectionTexts(const KindTable<Item>& table, const Section& s) {
    FieldTexts texts{table.DomainName ? lowerCase(s.Name) : s.Name, {}};
    for (const ItemField<Item>& field : table.Fields) {
        const FieldSpec& spec = field.Spec;
        const bool host = spec.Read == Reading::Host || spec.Read == Reading::Remote;
        if (const auto value = s.Find(spec.Key)) {
            texts[spec.Key] = host ? lowerCase(*value) : std::string(*value);
        } else if (const auto named = field.NamedKey ? s.Find(field.NamedKey) : std::nullopt) {
            texts[spec.Key] = std::string(*named);  // a resolver's name as written
        } else if (host || spec.Read == Reading::Port) {
            return std::nullopt;
        }
    }
    return texts;
}

void loadProxy(const Section& s) {
    if (const auto texts = sectionTexts(kProxyTable, s); texts && CheckProxyServer(*texts))
        NewProxyServer(*texts);
}

void loadMapper(const Section& s) {
    if (const auto texts = sectionTexts(kMapperTable, s); texts && CheckPortMapper(*texts))
        NewPortMapper(*texts);
}

void loadDomain(const Section& s) {
    if (const auto texts = sectionTexts(kDomainTable, s); texts && CheckDomainResolver(*texts))
        NewDomainResolver(*texts);
}

void loadAccess(const Section& s, const std::string& name) {
    if (!hasAll(s, {"OwnHost", "OwnPort", "RemHost", "RemPort"})) return;
    const std::string ownHost = lowerValueOf(s, "OwnHost"), ownPort = valueOf(s, "OwnPort"),
                      remHost = lowerValueOf(s, "RemHost"), remPort = valueOf(s, "RemPort");
    if (CheckAccessRestriction(name, ownHost, ownPort, remHost, remPort))
        NewAccessRestriction(name, ownHost, ownPort, remHost, remPort, valueOf(s, "Enable"),
                             valueOf(s, "Allow"));
}

void loadItem(const Section& s) {
    const auto type = s.Find("Type");
    if (!type) return;
    if (*type == kProxyTable.Type) return loadProxy(s);
    if (*type == kMapperTable.Type) return loadMapper(s);
    if (*type == kDomainTable.Type) return loadDomain(s);
    if (*type == "Access") return loadAccess(s, s.Name);
    LogLine("[Main] Unknown settings section type: " + std::string(*type));
}

// The four item grids draw once when loading ends, however it ends.
class GridsBatch {
  public:
    explicit GridsBatch(TMainForm& form)
        : grids_{&form.ProxyStringGrid, &form.MapperStringGrid, &form.DomainStringGrid,
                 &form.AccessStringGrid} {
        for (TStringGrid* g : grids_) g->BeginUpdate();
    }
    ~GridsBatch() {
        for (TStringGrid* g : grids_) g->EndUpdate();
    }
    GridsBatch(const GridsBatch&) = delete;
    GridsBatch& operator=(const GridsBatch&) = delete;

  private:
    TStringGrid* grids_[4];
};

const char* switchText(bool on) {
    return on ? "1" : "0";
}
std::string number(int32_t n) {
    return std::to_string(n);
}

void writeMainSection(IniDocument& doc, const TMainForm& form) {
    Section& s = doc.AddSection(kMainSection);
    // A coordinate the window never had is left to the layout next time too.
    if (const auto top = form.Top()) s.Write("Top", number(*top));
    if (const auto left = form.Left()) s.Write("Left", number(*left));
    // While no tab is shown, the first one is what the next start shows.
    s.Write("Page", number(std::max(form.TabControl.TabIndex(), 0)));
    s.Write("DNS", form.DomainComboEdit.Text());
    s.Write("DNSInt", number(form.DomainNumberBox.Value()));
    s.Write("Time", form.TimeEdit.Text());
    for (const BoxKey& b : kBoxKeys) s.Write(b.Key, switchText((form.*b.Box).IsChecked()));
}

template <class Item>
void writeItem(IniDocument& doc, const KindTable<Item>& table, const Item& item) {
    Section& s = doc.AddSection(item.Name.Value());
    s.Write("Type", table.Type);
    for (const ItemField<Item>& field : table.Fields)
        s.Write(fieldKey(field, item), fieldText(field, item));
}

void writeAccess(IniDocument& doc, const TAccessRestriction& a) {
    Section& s = doc.AddSection(a.Name.Value());
    s.Write("Type", "Access");
    s.Write("OwnHost", a.OwnHost.Value());
    s.Write("OwnPort", number(a.OwnPort.Value()));
    s.Write("RemHost", a.RemHost.Value());
    s.Write("RemPort", number(a.RemPort.Value()));
    s.Write("Allow", switchText(a.IsAllow.Value()));
    s.Write("Enable", switchText(a.IsEnable.Value()));
}

template <class Item>
void writeList(IniDocument& doc, const TItemListOf<Item>& list,
               void (*write)(IniDocument&, const Item&)) {
    for (int32_t i = 0; i < list.Count(); ++i)
        if (const Item* item = list[i]) write(doc, *item);
}

template <class Item>
void writeList(IniDocument& doc, const KindTable<Item>& table, const TItemListOf<Item>& list) {
    for (int32_t i = 0; i < list.Count(); ++i)
        if (const Item* item = list[i]) writeItem(doc, table, *item);
}

}  // namespace

void LoadSettings() {
    if (!SaveSettings) InstallSettings();
    // Read whole before anything is applied: an unreadable file raises with nothing applied.
    const std::optional<std::string> text = ReadWholeFile(settingsPath());
    if (!text) return;
    const IniDocument doc = IniDocument::Parse(*text);
    {
        GridsBatch batch(*MainForm);
        for (const Section& s : doc.Sections()) {
            if (s.Name.empty()) continue;
            if (s.Name == kMainSection)
                applyMainSection(s, *MainForm);
            else
                loadItem(s);
        }
    }
    LogLine("[Main] Settings loaded");
}

void SaveSettingsFile() {
    const std::filesystem::path path = settingsPath();
    // Nothing of the former file is kept, but a file there that cannot be read fails the
    // save rather than being replaced unseen.
    ReadWholeFile(path);

    IniDocument doc;
    writeMainSection(doc, *MainForm);
    writeList(doc, kProxyTable, FProxyList);
    writeList(doc, kMapperTable, FMapperList);
    writeList(doc, kDomainTable, FDomainList);
    writeList(doc, FAccessList, writeAccess);
    WriteWholeFileAtomically(path, doc.Text());
    LogLine("[Main] Settings saved");
}

void InstallSettings() {
    SaveSettings = SaveSettingsFile;
}
