/*
 * Base of the item dialogs. It keeps the layout in Fields and Labels, binds controls to the kind's
 * field keys, converts between FieldTexts and the controls, and runs opening, saving and closing.
 * OpenNew and OpenEdit show the dialog, which disables the main window's tabs and Start button,
 * then fill the fields. Save commits the typed controls, reads and checks the texts, lets the
 * subclass adjust them, and then creates or changes the item. SaveButtonClick writes the settings
 * and closes. OnChange follows every change of caption, visibility or focus. ServerDialog adds the
 * fields shared by proxy servers and port mappers.
 */
#include "ui/ItemDialog.h"

#include <stdexcept>

#include "core/QuorBase.h"
#include "form/MainForm.h"
#include "platform/Readings.h"
#include "registry/ItemTexts.h"
#include "registry/Items.h"

ItemDialog::ItemDialog(TMainForm& form, ItemKind kind, std::string name, int32_t clientHeight,
                       int32_t nameMaxLength)
    : Kind(kind),
      Name(std::move(name)),
      NewCaption(std::string("New ") + kindWord(kind)),
      EditCaption(std::string("Edit ") + kindWord(kind)),
      ClientWidth(184),
      ClientHeight(clientHeight),
      EnableCheckBox("EnableCheckBox", "Enable", true),
      NameLabel("NameLabel", "Name"),
      NameEdit("NameEdit", ""),
      SaveButton("SaveButton", "Save"),
      CloseButton("CloseButton", "Close"),
      form_(form),
      caption_(NewCaption) {
    NameEdit.MaxLength = nameMaxLength;
    SaveButton.OnClick.Connect([this] { SaveButtonClick(); });
    CloseButton.OnClick.Connect([this] { Close(); });
    // Enable is bound here for every kind, so each kind's table must hold it or construction
    // throws.
    bind(SharedFields::Enable.Key, &EnableCheckBox);
    place(EnableCheckBox, {8, 8, 65, 17});
    place(NameEdit, {8, 48, 168, 21}, &NameLabel);
}

void ItemDialog::place(TControl& field, Rect bounds, TLabel* label, int32_t listWidth) {
    Fields.push_back({&field, bounds, listWidth});
    // The label sits 16 pixels above its field with the same left and width, so a field at top 48
    // gets a label at 32.
    if (label) Labels.push_back({label, {bounds.Left, bounds.Top - 16, bounds.Width, 16}});
}

void ItemDialog::placeButtons(int32_t top) {
    place(SaveButton, {8, top, 80, 21});
    place(CloseButton, {96, top, 80, 21});
}

namespace {

void showText(TEdit& edit, const std::string& text) { edit.SetText(text); }
void showText(TComboEdit& edit, const std::string& text) {
    // Any list selection is cleared before the text is set.
    edit.SetItemIndex(-1);
    edit.SetText(text);
}
// Unreadable text shows 0.
void showText(TNumberBox& box, const std::string& text) { box.SetValue(readNumber(text, 0)); }
void showText(TCheckBox& box, const std::string& text) { box.SetChecked(readSwitch(text, false)); }
// The text is read as the entry's index, 0 when unreadable.
void showText(TComboBox& box, const std::string& text) { box.SetItemIndex(readNumber(text, 0)); }

std::string textOf(const TEdit& edit) { return edit.Text(); }
std::string textOf(const TComboEdit& edit) { return edit.Text(); }
std::string textOf(const TNumberBox& box) { return std::to_string(box.Value()); }
std::string textOf(const TCheckBox& box) { return switchText(box.IsChecked()); }
// The selected index is saved as decimal text, such as "2".
std::string textOf(const TComboBox& box) { return std::to_string(box.ItemIndex()); }

}  // namespace

void ItemDialog::bind(const char* key, FieldControl control) {
    // A key the kind's table lacks would show and save nothing.
    if (!defaultTexts(Kind).Values.contains(key))
        throw std::logic_error(std::string("No field ") + key + " in " + kindWord(Kind));
    bound_.push_back({key, control});
}

void ItemDialog::showTexts(const FieldTexts& texts) {
    NameEdit.SetText(texts.Name);
    for (const BoundField& field : bound_)
        std::visit([&](auto* control) { showText(*control, texts[field.Key]); }, field.Control);
    // The subclass's own fields are shown after the bound ones.
    showOwnFields(texts);
}

FieldTexts ItemDialog::controlTexts() const {
    // Only the name, the bound keys and whatever readOwnFields writes are filled.
    FieldTexts texts{NameEdit.Text(), {}};
    for (const BoundField& field : bound_)
        texts[field.Key] =
            std::visit([](const auto* control) { return textOf(*control); }, field.Control);
    readOwnFields(texts);
    return texts;
}

void ItemDialog::SetCaption(std::string caption) {
    // An unchanged caption does not call OnChange.
    if (caption_ == caption) return;
    caption_ = std::move(caption);
    OnChange();
}

void ItemDialog::Show() {
    // The main window's tabs, Start button and border icons stay disabled until Close.
    form_.TabControl.SetEnabled(false);
    form_.StartButton.SetEnabled(false);
    form_.SetBorderIcons(false);
    visible_ = true;
    OnChange();
    // FormShow runs after the dialog is marked visible, so a subclass fills its lists on every
    // show.
    FormShow();
}

void ItemDialog::Close() {
    // A second Close does nothing, so the main window is not re-enabled twice.
    if (!visible_) return;
    form_.TabControl.SetEnabled(true);
    form_.StartButton.SetEnabled(true);
    form_.SetBorderIcons(true);
    visible_ = false;
    OnChange();
}

void ItemDialog::SetFocus(TControl& control, bool selectAll) {
    focus_ = &control;
    selectAll_ = selectAll;
    OnChange();
}

void ItemDialog::OpenNew(int32_t number) {
    // Show comes before the caption and the field texts, so FormShow's lists are in place when
    // NewItem or EditItem fills the fields.
    Show();
    SetCaption(NewCaption);
    NewItem(number);
}

void ItemDialog::OpenEdit(int32_t index) {
    Show();
    SetCaption(EditCaption);
    EditItem(index);
}

void ItemDialog::SaveButtonClick() {
    // A click that reaches a closed dialog (a second Save behind a successful one) has
    // nothing left to apply.
    if (!visible_ || !Save()) return;
    if (SaveSettings) SaveSettings();
    Close();
}

void ItemDialog::EditItem(int32_t index) { showTexts(itemTexts(Kind, index)); }

bool ItemDialog::Save() {
    for (const Placement& p : Fields)
        if (auto* typed = dynamic_cast<TypedControl*>(p.Control)) typed->Commit();
    FieldTexts texts = controlTexts();
    // A failed check returns false, and SaveButtonClick then keeps the dialog open.
    if (!checkItem(Kind, texts)) return false;
    checkedTexts(texts);
    // A new item counts as created when createItem answers an index of 0 or more.
    if (IsNew()) return createItem(Kind, texts) >= 0;
    const auto oldName = selectedName();
    // The item to change is found by the name in the selected row, not by the edited name. With no
    // selection this reports and fails.
    return oldName && changeItem(Kind, *oldName, texts);
}

std::optional<std::string> ItemDialog::selectedName() const {
    const TStringGrid& grid = kindGrid(Kind);
    if (grid.Selected() < 0) {
        reportNoSelection(Kind);
        return std::nullopt;
    }
    return grid.Cells(kNameColumn, grid.Selected());
}

namespace {

const std::vector<std::string> kEncryptions = {"None", "TLS 1.0", "TLS 1.1", "TLS 1.2", "TLS 1.3"};

}  // namespace

ServerDialog::ServerDialog(TMainForm& form, ItemKind kind, std::string name,
                           std::vector<std::string> protocols, std::string encryptHint)
    : ItemDialog(form, kind, std::move(name), 305, 30),
      QueueLabel("QueueLabel", "Queue"),
      QueueNumberBox(numberBox("QueueNumberBox", SharedFields::Queue, 5, "Listening queue limit")),
      WaitLabel("WaitLabel", "Wait"),
      WaitNumberBox(numberBox("WaitNumberBox", SharedFields::Wait, 5, "Socket timeout in seconds")),
      BufferLabel("BufferLabel", "Buffer"),
      BufferNumberBox(
          numberBox("BufferNumberBox", SharedFields::Buffer, 16, "Write buffer size in KB")),
      LimitLabel("LimitLabel", "Limit"),
      LimitNumberBox(
          numberBox("LimitNumberBox", SharedFields::Limit, 5, "Concurrent connections limit")),
      ProtocolLabel("ProtocolLabel", "Protocol"),
      ProtocolComboBox("ProtocolComboBox", std::move(protocols), 0),
      EncryptLabel("EncryptLabel", "Encrypt"),
      EncryptComboBox("EncryptComboBox", kEncryptions, 0, std::move(encryptHint)) {
    // Each key must exist in the kind's table, or bind throws.
    bind(SharedFields::Queue.Key, &QueueNumberBox);
    bind(SharedFields::Limit.Key, &LimitNumberBox);
    bind(SharedFields::Buffer.Key, &BufferNumberBox);
    bind(SharedFields::Wait.Key, &WaitNumberBox);
    bind(SharedFields::Secure.Key, &EncryptComboBox);
}

void ServerDialog::placeHostAndPort(TComboEdit& host, TLabel& hostLabel, TNumberBox& port,
                                    TLabel& portLabel, int32_t top) {
    // The host's suggestion list is three times the box width, 3 * 112 = 336.
    place(host, {8, top, 112, 21}, &hostLabel, 3 * 112);
    place(port, {128, top, 48, 21}, &portLabel);
}

void ServerDialog::placeServerFields() {
    place(QueueNumberBox, {8, 168, 80, 21}, &QueueLabel);
    place(WaitNumberBox, {96, 168, 80, 21}, &WaitLabel);
    place(BufferNumberBox, {8, 208, 80, 21}, &BufferLabel);
    place(LimitNumberBox, {96, 208, 80, 21}, &LimitLabel);
    place(ProtocolComboBox, {8, 248, 80, 21}, &ProtocolLabel);
    place(EncryptComboBox, {96, 248, 80, 21}, &EncryptLabel);
    // The buttons sit at 276, below the last row of fields at 248 + 21 = 269.
    placeButtons(276);
}
