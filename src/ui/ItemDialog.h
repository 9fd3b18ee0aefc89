#pragma once
// What the four item dialogs share: the dialog window as data, its mode told by its
// caption, the lock it puts on the main window while shown, and Save and Close. Each kind
// adds its controls, its lists, its fields for a new or an existing item, and its Save.
//
// Threads: main thread only. One instance of each kind lives as long as the program; the
// main window's grid commands open it, the GTK view draws it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "form/Controls.h"
#include "registry/ItemFields.h"
#include "registry/ItemKinds.h"

class TMainForm;

// A place in the dialog's client area, in pixels.
struct Rect {
    int32_t Left, Top, Width, Height;
};

// One control where the layout puts it. ListWidth: how wide a combination box's drop-down
// list is, 0 for as wide as the box.
struct Placement {
    TControl* Control;
    Rect Bounds;
    int32_t ListWidth = 0;
};

class ItemDialog {
public:
    ItemDialog(const ItemDialog&) = delete;
    ItemDialog& operator=(const ItemDialog&) = delete;
    virtual ~ItemDialog() = default;

    const ItemKind Kind;
    const std::string Name;        // "ProxyDialog", ...
    const std::string NewCaption;  // "New proxy server", ...
    const std::string EditCaption;
    const int32_t ClientWidth, ClientHeight;

    // New mode is exactly the New caption; any other caption edits the item of the kind's
    // grid's selected row.
    const std::string& Caption() const { return caption_; }
    void SetCaption(std::string caption);
    bool IsNew() const { return caption_ == NewCaption; }

    bool Visible() const { return visible_; }
    // FormShow: locks the main window (tabs, Start button and border buttons), then fills
    // the dialog's lists.
    void Show();
    // FormClose: unlocks the main window and hides the dialog. Nothing is applied.
    void Close();

    // The control with the keyboard focus, and whether its whole text is selected.
    TControl* ActiveControl() const { return focus_; }
    bool SelectAll() const { return selectAll_; }
    void SetFocus(TControl& control, bool selectAll);

    // Caption, visibility or focus changed.
    Signal<> OnChange;

    // The grid commands' openers: show, set the caption, fill the fields.
    // number: the proposed name's number; index: the item's position in its list.
    void OpenNew(int32_t number);
    void OpenEdit(int32_t index);

    // Commits what was typed, validates, creates or changes the item, writes the settings
    // file and closes; on any refusal the dialog stays as the user left it. A settings file
    // that cannot be written raises, the item already made.
    void SaveButtonClick();

    TCheckBox EnableCheckBox;
    TLabel NameLabel;
    TEdit NameEdit;
    TButton SaveButton, CloseButton;

    // Where the layout puts each control: the fields (check box, edits, boxes, buttons) in
    // tab order, and the labels.
    std::vector<Placement> Fields, Labels;

protected:
    ItemDialog(TMainForm& form, ItemKind kind, std::string name, int32_t clientHeight,
               int32_t nameMaxLength);

    // The kind's own part of showing: its lists.
    virtual void FormShow() {}
    virtual void NewItem(int32_t number) = 0;
    // The item's texts in the controls.
    virtual void EditItem(int32_t index);
    // What the kind changes in its texts once they passed the check.
    virtual void checkedTexts(FieldTexts&) const {}

    // Edit mode's old name: column 0 of the kind's grid's selected row; none, after the
    // kind's message, when no row is selected.
    std::optional<std::string> selectedName() const;

    // A number box for the field: its range and, at first, its default.
    static TNumberBox numberBox(std::string name, const FieldSpec& spec, int32_t step,
                                std::string hint) {
        return TNumberBox(std::move(name), spec.Range.Min, spec.Range.Max, step, spec.Default,
                          std::move(hint));
    }

    // A control that shows the text of the field named by key: an edit or a combination
    // box its text, a number box its number, a check box its switch, a drop-down list its
    // entry's index.
    using FieldControl = std::variant<TEdit*, TComboEdit*, TNumberBox*, TCheckBox*, TComboBox*>;
    void bind(const char* key, FieldControl control);
    // The name and every bound control from the texts, then the kind's own fields.
    void showTexts(const FieldTexts& texts);
    // The texts of the name, every bound control and the kind's own fields.
    FieldTexts controlTexts() const;
    // The kind's own part of showing and reading the texts: the choices that stand for
    // several switches, and what the kind's texts need besides.
    virtual void showOwnFields(const FieldTexts&) {}
    virtual void readOwnFields(FieldTexts&) const {}

    // The next field in tab order, with its label (if any) 16 pixels above it.
    void place(TControl& field, Rect bounds, TLabel* label = nullptr, int32_t listWidth = 0);
    // The Save and Close buttons, the last two in tab order, in the row at top.
    void placeButtons(int32_t top);

    TMainForm& form_;

private:
    // True when the item was created or changed; each refusal has been reported.
    bool Save();

    struct BoundField {
        const char* Key;
        FieldControl Control;
    };
    std::vector<BoundField> bound_;
    std::string caption_;
    bool visible_ = false;
    TControl* focus_ = nullptr;
    bool selectAll_ = false;
};

// The proxy server's and the port mapper's dialogs: both add to the shared fields a host and
// port row, a second row of their own, the server settings and the protocol and encryption
// choices.
class ServerDialog : public ItemDialog {
public:
    TLabel QueueLabel;
    TNumberBox QueueNumberBox;
    TLabel WaitLabel;
    TNumberBox WaitNumberBox;
    TLabel BufferLabel;
    TNumberBox BufferNumberBox;
    TLabel LimitLabel;
    TNumberBox LimitNumberBox;
    TLabel ProtocolLabel;
    TComboBox ProtocolComboBox;
    TLabel EncryptLabel;
    TComboBox EncryptComboBox;

protected:
    ServerDialog(TMainForm& form, ItemKind kind, std::string name,
                 std::vector<std::string> protocols, std::string encryptHint);

    // A listening or remote host and its port in one row, the host's list three times as
    // wide as its field.
    void placeHostAndPort(TComboEdit& host, TLabel& hostLabel, TNumberBox& port, TLabel& portLabel,
                          int32_t top);
    // The rows below the kind's two rows, in tab order, then Save and Close.
    void placeServerFields();
};
