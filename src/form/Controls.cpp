/*
 * Implements the control models' setters, which keep each value within its rules and report
 * through signals: change() fires OnStateChange for the view, and a setter adds OnChange only when
 * the value really moved. Typed controls hold the user's text apart until Commit hands it to
 * apply(), which goes through the same setters the program uses, so both paths clamp, drop stale
 * selections and notify alike. Lists, the memo and the grid keep their indices valid as their
 * contents shrink, and the grid can batch its content notices between BeginUpdate and EndUpdate.
 */
#include "form/Controls.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

TComboEdit::TComboEdit(std::string name, std::vector<std::string> items, int32_t index,
                       std::string hint)
    : TypedControl(std::move(name), std::move(hint)) {
    Items.Assign(std::move(items));
    SetItemIndex(index);
    // Connected after Assign and the first selection, so those do not run this handler; when the
    // list changes, a selection whose entry no longer reads the text ends while the text stays.
    Items.OnChange.Connect([this] {
        dropStaleSelection();
        OnStateChange();
    });
}

TComboBox::TComboBox(std::string name, std::vector<std::string> items, int32_t index,
                     std::string hint)
    : TControl(std::move(name), std::move(hint)) {
    Items.Assign(std::move(items));
    SetItemIndex(index);
    Items.OnChange.Connect([this] {
        // An index past a shrunken list ends the choice and fires OnChange; an index still in
        // range stays even if its entry changed.
        if (index_ >= Items.Count()) SetItemIndex(-1);
        OnStateChange();
    });
}

const std::string& TComboBox::Text() const {
    // The static empty string gives a reference that outlives the call when nothing is chosen.
    static const std::string none;
    return index_ < 0 ? none : Items[index_];
}

void TComboBox::SetItemIndex(int32_t i) {
    if (i < 0 || i >= Items.Count()) i = -1;
    if (change(index_, i)) OnChange();
}

bool TComboEdit::dropStaleSelection() {
    // Example: items {"a","b"}, index 1, text "c": the entry no longer reads the text, so the
    // index becomes -1.
    if (index_ < 0 || (index_ < Items.Count() && Items[index_] == text_)) return false;
    return change(index_, -1);
}

void TypedControl::Commit() {
    if (!typed_) return;
    // typed_ is cleared before apply, so the setter that apply calls sees no typed text and
    // reports only a real change; that is why the notice below is explicit.
    apply(*std::exchange(typed_, std::nullopt));
    // Even an unchanged value is shown anew: "08" reads 8, a word is put back.
    OnStateChange();
}

// When the value changed, change() has already told the view, so OnChange alone is enough.
void TypedControl::notify(bool typed, bool changed) {
    if (changed)
        OnChange();
    else if (typed)
        OnStateChange();  // the view shows the value again in place of the typed text
}

void TComboEdit::SetItemIndex(int32_t i) {
    const bool typed = endTyping();
    if (i < 0 || i >= Items.Count()) i = -1;
    bool changed = change(index_, i);
    // Selecting -1 leaves the text as it was; the change call comes before || so that it always
    // runs.
    if (i >= 0) changed = change(text_, Items[i]) || changed;
    notify(typed, changed);
}

void TComboEdit::SetText(std::string v) {
    const bool typed = endTyping();
    // Choosing the entry that this text replaced must count as a change.
    bool changed = change(text_, std::move(v));
    changed = dropStaleSelection() || changed;
    notify(typed, changed);
}

void TComboEdit::Choose(int32_t index) { SetItemIndex(index); }

namespace {

// Characters, not bytes: a UTF-8 continuation byte starts no character.
bool startsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

void TEdit::Type(std::string v) {
    if (MaxLength > 0) {
        // A keystroke cannot make the text longer than the limit, or than it already was:
        // editing a longer stored text keeps all of it.
        const auto limit =
            std::max<ptrdiff_t>(MaxLength, std::ranges::count_if(text_, startsCharacter));
        ptrdiff_t chars = 0;
        // Counts character starts, and the start of character number limit+1 cuts there. Example:
        // MaxLength 3, stored "ab", typed "abcd": limit is 3, 'd' meets chars at 3, and "abc" is
        // left.
        for (size_t i = 0; i < v.size(); ++i)
            if (startsCharacter(v[i]) && chars++ == limit) {
                v.resize(i);
                break;
            }
    }
    SetText(std::move(v));
    // OnTyping fires on every keystroke, even when the text did not change.
    OnTyping();
}

void TNumberBox::SetValue(int32_t v) {
    const bool typed = endTyping();
    notify(typed, change(value_, std::clamp(v, Min, Max)));
}

void TNumberBox::apply(std::string text) {
    const char* const end = text.data() + text.size();
    int32_t value = 0;
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // Text that is not wholly a number, such as "12a", " 1" or empty, sets nothing; Commit still
    // shows the value again.
    if (stop != end) return;
    // Past the 32-bit range is past either limit too.
    if (error == std::errc::result_out_of_range)
        value = text.front() == '-' ? Min : Max;
    else if (error != std::errc())
        return;
    SetValue(value);
}

void TMemo::AddLines(std::vector<std::string> lines) {
    if (lines.empty()) return;
    // end_ advances by the whole batch, skipped lines included. Example: MaxLines 3, 2 held, batch
    // of 5: skip is 2, 3 are pushed, 2 are popped, and First() becomes end_ - 3, past first.
    const uint64_t first = end_;
    end_ += lines.size();
    // Of a batch longer than the memo holds only its end is kept.
    const size_t skip = lines.size() > MaxLines ? lines.size() - MaxLines : 0;
    for (size_t i = skip; i < lines.size(); ++i) lines_.push_back(std::move(lines[i]));
    while (lines_.size() > MaxLines) lines_.pop_front();
    OnLinesAdded(first);
}

void TMemo::Clear() {
    // end_ stays as it is, so numbering goes on after a clear.
    lines_.clear();
    lines_.shrink_to_fit();
    OnCleared();
}

void TTimer::SetEnabled(bool v) {
    if (enabled_ == v) return;
    enabled_ = v;
    OnEnabledChange();
}

void TTabControl::SetTabIndex(int32_t i) {
    if (i < -1 || i >= static_cast<int32_t>(Tabs.size())) i = -1;
    if (change(index_, i)) OnChange();
}

void TStringGrid::SetRowCount(int32_t n) {
    n = std::max(n, 0);
    if (n == RowCount()) return;
    // New rows get one empty cell per column; the content notice goes out before the selection of
    // a dropped row ends.
    rows_.resize(static_cast<size_t>(n), std::vector<std::string>(Columns.size()));
    contentChanged();
    if (selected_ >= n) SetSelected(-1);
}

const std::string& TStringGrid::Cells(int32_t col, int32_t row) const {
    // at() throws std::out_of_range on a bad index; a negative index converts to a huge size and
    // throws too.
    return rows_.at(static_cast<size_t>(row)).at(static_cast<size_t>(col));
}

void TStringGrid::SetCells(int32_t col, int32_t row, std::string text) {
    std::string& cell = rows_.at(static_cast<size_t>(row)).at(static_cast<size_t>(col));
    if (cell == text) return;
    cell = std::move(text);
    contentChanged();
}

void TStringGrid::SetSelected(int32_t row) {
    if (row < 0 || row >= RowCount()) row = -1;
    if (row == selected_) return;
    selected_ = row;
    OnSelChanged();
}

void TStringGrid::EndUpdate() {
    // An unmatched EndUpdate is ignored; only the outermost call gives the notice, and only if
    // content changed in the meantime.
    if (updating_ == 0 || --updating_ > 0 || !pending_) return;
    pending_ = false;
    OnContentChange();
}

void TStringGrid::contentChanged() {
    if (updating_ > 0)
        pending_ = true;
    else
        OnContentChange();
}
