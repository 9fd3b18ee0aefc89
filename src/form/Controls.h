#pragma once
// The main window's controls as data. Main thread only: the behaviour layers read and
// write them, the GTK view draws them and forwards the user's actions to them. Nothing
// here knows about GTK.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Signal.h"
#include "platform/Strings.h"

// Connections to a model's signals, undone when their owner (a view, a set of handlers)
// goes: the model outlives them.
class Connections {
public:
    Connections() = default;
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
    ~Connections() {
        for (auto& undo : undo_) undo();
    }
    template <class... A, class F>
    void operator()(Signal<A...>& signal, F&& slot) {
        const int id = signal.Connect(std::forward<F>(slot));
        undo_.push_back([&signal, id] { signal.Disconnect(id); });
    }

private:
    std::vector<std::function<void()>> undo_;
};

class TControl {
public:
    explicit TControl(std::string name, std::string hint = {})
        : Name(std::move(name)), Hint(std::move(hint)) {}
    TControl(const TControl&) = delete;
    TControl& operator=(const TControl&) = delete;
    virtual ~TControl() = default;

    const std::string Name;
    const std::string Hint;

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool v) { change(enabled_, v); }

    // Something the view shows has changed (text, state, enabled).
    Signal<> OnStateChange;

protected:
    template <class T>
    bool change(T& field, T value) {
        if (field == value) return false;
        field = std::move(value);
        OnStateChange();
        return true;
    }

private:
    bool enabled_ = true;
};

class TLabel : public TControl {
public:
    TLabel(std::string name, std::string text, std::string hint = {})
        : TControl(std::move(name), std::move(hint)), text_(std::move(text)) {}
    const std::string& Text() const { return text_; }
    void SetText(std::string v) { change(text_, std::move(v)); }

private:
    std::string text_;
};

class TButton : public TControl {
public:
    TButton(std::string name, std::string text, std::string hint = {})
        : TControl(std::move(name), std::move(hint)), text_(std::move(text)) {}
    const std::string& Text() const { return text_; }
    void SetText(std::string v) { change(text_, std::move(v)); }

    // The user clicked it (the view calls this).
    void Click() {
        if (Enabled()) OnClick();
    }
    Signal<> OnClick;

private:
    std::string text_;
};

class TCheckBox : public TControl {
public:
    TCheckBox(std::string name, std::string text, bool checked, std::string hint = {})
        : TControl(std::move(name), std::move(hint)), text_(std::move(text)), checked_(checked) {}
    const std::string& Text() const { return text_; }
    bool IsChecked() const { return checked_; }
    // Fires OnChange when the state changes, whoever changes it.
    void SetChecked(bool v) {
        if (change(checked_, v)) OnChange();
    }
    Signal<> OnChange;

private:
    std::string text_;
    bool checked_;
};

class TEdit : public TControl {
public:
    TEdit(std::string name, std::string text, std::string hint = {})
        : TControl(std::move(name), std::move(hint)), text_(std::move(text)) {}
    const std::string& Text() const { return text_; }
    void SetText(std::string v) {
        if (change(text_, std::move(v))) OnChange();
    }
    // A keystroke of the user (the view calls this): the text changes and OnTyping fires.
    // Typing cannot take the text past MaxLength characters, nor a longer text past its
    // length: editing it keeps the rest. Text set otherwise is kept whole.
    void Type(std::string v);
    Signal<> OnChange;
    Signal<> OnTyping;

    // The most characters the user can type; 0 for no limit.
    int32_t MaxLength = 0;
    // The view hides the text (a password).
    bool Masked = false;

private:
    std::string text_;
};

// A box the user types into whose typed text counts only once committed: on Enter, on
// leaving the box, or when something reads or saves the controls. Until then the box shows
// the text as typed and the control keeps its value; a value the program sets replaces the
// typed text.
class TypedControl : public TControl {
public:
    using TControl::TControl;
    // The text as the user typed it, while not committed.
    const std::optional<std::string>& Typed() const { return typed_; }
    // A keystroke of the user (the view calls this).
    void Type(std::string text) { typed_ = std::move(text); }
    // The typed text becomes the value, and the view shows the value as the control has it.
    void Commit();
    // The value was set, chosen or committed: not for each keystroke.
    Signal<> OnChange;

protected:
    virtual void apply(std::string text) = 0;
    // A value set by the program: answers whether typed text was dropped for it.
    bool endTyping() { return std::exchange(typed_, std::nullopt).has_value(); }
    // Tells of a value set: OnChange when it changed, else the view when typing was dropped.
    void notify(bool typed, bool changed);

private:
    std::optional<std::string> typed_;
};

// An editable combination box: the user picks a list entry or types any text. An entry
// stays selected only while the text reads it.
class TComboEdit : public TypedControl {
public:
    TComboEdit(std::string name, std::vector<std::string> items, int32_t index,
               std::string hint = {});
    TStrings Items;
    int32_t ItemIndex() const { return index_; }
    // The committed text.
    const std::string& Text() const { return text_; }
    // Selecting an entry sets the text to it; -1 (or out of range) selects nothing.
    void SetItemIndex(int32_t i);
    // Text set as a whole: it selects no entry, and ends a selection it does not read.
    void SetText(std::string v);
    // The user chose an entry (the view calls this): it counts at once.
    void Choose(int32_t index);

private:
    void apply(std::string text) override { SetText(std::move(text)); }
    // Ends a selection that the text no longer reads.
    bool dropStaleSelection();
    int32_t index_ = -1;
    std::string text_;
};

// A drop-down list: the user picks one of its entries and types nothing.
class TComboBox : public TControl {
public:
    TComboBox(std::string name, std::vector<std::string> items, int32_t index,
              std::string hint = {});
    TStrings Items;
    // The chosen entry, or -1.
    int32_t ItemIndex() const { return index_; }
    const std::string& Text() const;
    // Fires OnChange when the choice changes, whoever changes it; -1 (or out of range)
    // chooses nothing.
    void SetItemIndex(int32_t i);
    // The user chose an entry (the view calls this).
    void Choose(int32_t index) { SetItemIndex(index); }
    Signal<> OnChange;

private:
    int32_t index_ = -1;
};

// Whole numbers within limits. Committed typed text that is a whole number is brought
// within them; other text is put back.
class TNumberBox : public TypedControl {
public:
    TNumberBox(std::string name, int32_t min, int32_t max, int32_t step, int32_t value,
               std::string hint = {})
        : TypedControl(std::move(name), std::move(hint)),
          Min(min),
          Max(max),
          Step(step),
          value_(value) {}
    const int32_t Min, Max, Step;
    int32_t Value() const { return value_; }
    // Clamped to Min..Max.
    void SetValue(int32_t v);

private:
    void apply(std::string text) override;
    int32_t value_;
};

// The read-only log view: whole lines, the most recent MaxLines of them; older lines leave
// from the front. The only copy of the text: the view draws straight from it.
class TMemo : public TControl {
public:
    static constexpr size_t kMaxLines = 100000;
    explicit TMemo(std::string name, size_t maxLines = kMaxLines)
        : TControl(std::move(name)), MaxLines(maxLines) {}
    const size_t MaxLines;

    const std::deque<std::string>& Lines() const { return lines_; }
    // Lines are numbered from the memo's creation on, clearing included: Lines()[i] is line
    // First() + i, and End() is the number the next line will get.
    uint64_t First() const { return end_ - lines_.size(); }
    uint64_t End() const { return end_; }
    // Appends every line, then tells the view once.
    void AddLines(std::vector<std::string> lines);
    void Clear();
    // The number of the first new line.
    Signal<uint64_t> OnLinesAdded;
    Signal<> OnCleared;

private:
    std::deque<std::string> lines_;
    uint64_t end_ = 0;
};

class TTimer {
public:
    explicit TTimer(int32_t interval) : Interval(interval) {}
    const int32_t Interval;  // milliseconds
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool v);
    // One tick (the view's clock calls this while enabled; tests call it by hand).
    void Tick() {
        if (enabled_) OnTimer();
    }
    Signal<> OnEnabledChange;
    Signal<> OnTimer;

private:
    bool enabled_ = false;
};

struct TTabItem {
    std::string Name;
    std::string Text;
};

class TTabControl : public TControl {
public:
    TTabControl(std::string name, std::vector<TTabItem> tabs)
        : TControl(std::move(name)), Tabs(std::move(tabs)) {}
    const std::vector<TTabItem> Tabs;
    // The shown tab, or -1 for none.
    int32_t TabIndex() const { return index_; }
    void SetTabIndex(int32_t i);
    Signal<> OnChange;

private:
    int32_t index_ = 0;
};

enum class TAlign { Leading, Center, Trailing };

struct TColumn {
    std::string Name;
    std::string Header;
    int32_t Width;  // pixels
    bool IsCheck = false;
    TAlign Align = TAlign::Leading;
    bool HeaderCentred = false;
};

// Cells in whole-row, single selection; rows count from 0 below the header. A check
// column holds "Y" (ticked) or "N".
class TStringGrid : public TControl {
public:
    TStringGrid(std::string name, std::vector<TColumn> columns)
        : TControl(std::move(name)), Columns(std::move(columns)) {}
    const std::vector<TColumn> Columns;
    int32_t ColumnCount() const { return static_cast<int32_t>(Columns.size()); }

    int32_t RowCount() const { return static_cast<int32_t>(rows_.size()); }
    // New rows are empty; dropped rows go from the end (a selection among them ends).
    void SetRowCount(int32_t n);
    const std::string& Cells(int32_t col, int32_t row) const;
    void SetCells(int32_t col, int32_t row, std::string text);

    // The selected row, or -1.
    int32_t Selected() const { return selected_; }
    void SetSelected(int32_t row);
    void ScrollToRow(int32_t row) { OnScrollTo(row); }

    // Suspends the content notice until the matching EndUpdate, which gives one.
    void BeginUpdate() { ++updating_; }
    void EndUpdate();

    Signal<> OnContentChange;  // rows or cells
    Signal<> OnSelChanged;
    Signal<int32_t> OnScrollTo;

    // What the user does (the view calls these); handlers connect to the signals.
    void CellClick(int32_t col, int32_t row) { OnCellClick(col, row); }
    void CellDblClick(int32_t col, int32_t row) { OnCellDblClick(col, row); }
    void HeaderClick(int32_t col) { OnHeaderClick(col); }
    void DblClick() { OnDblClick(); }  // a double-click off the cells
    Signal<int32_t, int32_t> OnCellClick;
    Signal<int32_t, int32_t> OnCellDblClick;
    Signal<int32_t> OnHeaderClick;
    Signal<> OnDblClick;

private:
    void contentChanged();
    std::vector<std::vector<std::string>> rows_;
    int32_t selected_ = -1;
    int updating_ = 0;
    bool pending_ = false;
};
