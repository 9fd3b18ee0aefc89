// The settings file "Quorvane.ini": read once at the main window's creation into the
// window's options and, through the check and creation routines, the item lists; written
// whole from them after every saved change.

#include <filesystem>

#include "core/Log.h"
#include "core/QuorBase.h"
#include "form/MainForm.h"
#include "platform/Readings.h"
#include "registry/IniFile.h"
#include "registry/ItemFields.h"
#include "registry/Items.h"

namespace {

using Section = IniDocument::Section;

constexpr const char* kMainSection = "Quorvane";

std::filesystem::path settingsPath() { return FAppPath + "Quorvane.ini"; }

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
    return value ? readInt32(*value) : std::nullopt;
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

void loadItem(const Section& s) {
    const auto type = s.Find("Type");
    if (!type) return;
    for (const ItemKind kind : kAllKinds) {
        const bool known = withKind(kind, [&](const auto& table, auto&) {
            if (*type != table.Type) return false;
            if (const auto texts = sectionTexts(table, s); texts && checkItem(kind, *texts))
                createItem(kind, *texts);
            return true;
        });
        if (known) return;
    }
    LogLine("[Main] Unknown settings section type: " + std::string(*type));
}

// The four item grids and the monitor's draw once when loading ends, however it ends.
class GridsBatch {
public:
    explicit GridsBatch(TMainForm& form)
        : grids_{&form.ProxyStringGrid, &form.MapperStringGrid, &form.DomainStringGrid,
                 &form.AccessStringGrid, &form.MonitorStringGrid} {
        for (TStringGrid* g : grids_) g->BeginUpdate();
    }
    ~GridsBatch() {
        for (TStringGrid* g : grids_) g->EndUpdate();
    }
    GridsBatch(const GridsBatch&) = delete;
    GridsBatch& operator=(const GridsBatch&) = delete;

private:
    TStringGrid* grids_[5];
};

std::string number(int32_t n) { return std::to_string(n); }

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

template <class Item>
void writeList(IniDocument& doc, const KindTable<Item>& table, const ItemListOf<Item>& list) {
    for (int32_t i = 0; i < list.Count(); ++i)
        if (const Item* item = list[i]) writeItem(doc, table, *item);
}

}  // namespace

void LoadSettings() {
    if (!SaveSettings) installSettings();
    // Read whole before anything is applied: an unreadable file raises with nothing applied.
    const std::optional<std::string> text = readWholeFile(settingsPath());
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

void saveSettingsFile() {
    const std::filesystem::path path = settingsPath();
    // Nothing of the former file is kept, but a file there that cannot be read fails the
    // save rather than being replaced unseen.
    readWholeFile(path);

    IniDocument doc;
    writeMainSection(doc, *MainForm);
    for (const ItemKind kind : kAllKinds)
        withKind(kind, [&](const auto& table, const auto& list) { writeList(doc, table, list); });
    writeWholeFileAtomically(path, doc.Text());
    LogLine("[Main] Settings saved");
}

void installSettings() { SaveSettings = saveSettingsFile; }
