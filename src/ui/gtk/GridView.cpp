/*
 * Mirrors a TStringGrid in a GTK tree view whose list store holds one text column per grid column,
 * plus one extra view column with no store column behind it. The grid's signals drive syncRows,
 * syncSelection, scroll and the header redraws. In the other direction, the view's selection
 * changes and button presses reach the grid as SetSelected and click calls. syncing_ is raised
 * while the view changes its own rows or selection, so those changes are not echoed back to the
 * grid. Cell data functions read the store at draw time, so each cell's text, tick and stripe
 * follow the row's current position.
 */
#include "ui/gtk/GridView.h"

namespace {

// Odd rows are drawn on light grey.
const char* const kStripe = "#F5F5F5";
// Header notes: opaque dodger blue, ending this many pixels short of the header's right edge.
const char* const kNoteColour = "#1E90FF";
// Example: for a header 120 pixels wide and a note 30 pixels wide, the note starts at x = 120 - 4
// - 30 = 86.
constexpr int kNoteInset = 4;

// Maps the grid's alignment to a renderer's horizontal fraction: Center gives 0.5, Trailing gives
// 1.0, and every other value falls to 0, the left edge.
float xalign(TAlign a) {
    switch (a) {
        case TAlign::Center:
            return 0.5f;
        case TAlign::Trailing:
            return 1.0f;
        default:
            return 0.0f;
    }
}

}  // namespace

GridView::GridView(TStringGrid& grid, HeaderNote headerNote)
    : grid_(grid), headerNote_(std::move(headerNote)) {
    set_name(grid.Name);
    // The record must hold every store column before ListStore::create, because the model's column
    // types are fixed when it is created.
    columns_.resize(static_cast<size_t>(grid.ColumnCount()));
    for (auto& c : columns_) record_.add(c);
    store_ = Gtk::ListStore::create(record_);
    tree_.set_model(store_);
    tree_.set_headers_clickable(true);
    tree_.set_enable_search(false);
    tree_.set_grid_lines(Gtk::TREE_VIEW_GRID_LINES_BOTH);
    tree_.get_selection()->set_mode(Gtk::SELECTION_SINGLE);

    for (int32_t i = 0; i < grid.ColumnCount(); ++i) {
        const TColumn& layout = grid.Columns[static_cast<size_t>(i)];
        auto* column = Gtk::make_managed<Gtk::TreeViewColumn>(layout.Header);
        column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
        column->set_fixed_width(layout.Width);
        column->set_alignment(layout.HeaderCentred ? 0.5f : 0.0f);
        column->set_clickable(true);
        Gtk::CellRenderer* cell;
        if (layout.IsCheck) {
            auto* toggle = Gtk::make_managed<Gtk::CellRendererToggle>();
            toggle->set_activatable(false);  // a click runs the grid's command instead
            cell = toggle;
        } else {
            auto* text = Gtk::make_managed<Gtk::CellRendererText>();
            text->property_ellipsize() = Pango::ELLIPSIZE_END;
            cell = text;
        }
        cell->property_xalign() = xalign(layout.Align);
        column->pack_start(*cell, true);
        // The data function runs for each cell as it is drawn; capturing i tells cellData which
        // store column to read.
        column->set_cell_data_func(
            *cell, [this, i](Gtk::CellRenderer* c, const Gtk::TreeModel::iterator& it) {
                cellData(c, it, i);
            });
        // A header click only forwards the column index; the grid decides what it means, such as
        // sorting.
        column->signal_clicked().connect([this, i] { grid_.HeaderClick(i); });
        tree_.append_column(*column);
        if (headerNote_) {
            Gtk::Widget* header = column->get_button();
            // Connected with after set to true, so the note is painted over GTK's own header
            // drawing. Returning false lets any later draw handlers run.
            header->signal_draw().connect(
                [this, i, header](const Cairo::RefPtr<Cairo::Context>& cr) {
                    drawHeaderNote(*header, i, cr);
                    return false;
                },
                true);
            // Headers are kept only when there is a note function, so syncHeaderNotes redraws
            // nothing for grids without notes.
            headers_.push_back(header);
        }
    }

    // GTK gives the view's spare width to its last column: a filler that is no column of
    // the grid takes it, so the last column keeps its width and a click beside it toggles
    // nothing. It draws only the rows' stripes.
    auto* filler = Gtk::make_managed<Gtk::TreeViewColumn>();
    auto* blank = Gtk::make_managed<Gtk::CellRendererText>();
    filler->pack_start(*blank, true);
    filler->set_cell_data_func(
        *blank,
        [this](Gtk::CellRenderer* c, const Gtk::TreeModel::iterator& it) { cellData(c, it, -1); });
    filler->set_expand(true);
    tree_.append_column(*filler);

    set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
    set_shadow_type(Gtk::SHADOW_IN);
    add(tree_);

    connect_(grid.OnContentChange, [this] { syncRows(); });
    connect_(grid.OnSelChanged, [this] { syncSelection(); });
    connect_(grid.OnScrollTo, [this](int32_t row) {
        // A row the grid does not have cancels any pending scroll. A row the grid has but the
        // store lacks stays in scrollTo_ until syncRows. Example: RowCount 5 and row 7 give -1.
        scrollTo_ = row < grid_.RowCount() ? row : -1;
        scroll();
    });
    connect_(grid.OnStateChange, [this] {
        // The note text is asked for again at each draw, so a state change only needs to queue
        // redraws.
        set_sensitive(grid_.Enabled());
        syncHeaderNotes();
    });
    tree_.get_selection()->signal_changed().connect([this] {
        // Changes made by syncRows or syncSelection are skipped here; only the user's selection
        // reaches the grid. An empty selection sends -1.
        if (syncing_) return;
        auto it = tree_.get_selection()->get_selected();
        grid_.SetSelected(it ? store_->get_path(it)[0] : -1);
    });
    // Connected before the default handler, so onButtonPress sees each press before the tree view
    // acts on it.
    tree_.signal_button_press_event().connect(sigc::mem_fun(*this, &GridView::onButtonPress),
                                              false);
    syncRows();
}

// The row comes from the iterator's path, so the stripe follows the row's position: row 0 is plain
// and row 1 is grey. In a check column only the exact text "Y" ticks the box; any other text,
// empty included, leaves it clear. The background flag is set on every call because one renderer
// draws all rows and would otherwise keep the previous row's stripe. The static_cast relies on the
// constructor creating only toggle and text renderers.
void GridView::cellData(Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& it, int32_t col) {
    const int row = store_->get_path(it)[0];
    const Glib::ustring text =
        col < 0 ? Glib::ustring() : (*it)[columns_[static_cast<size_t>(col)]];
    if (auto* toggle = dynamic_cast<Gtk::CellRendererToggle*>(cell))
        toggle->set_active(text == "Y");
    else
        static_cast<Gtk::CellRendererText*>(cell)->property_text() = text;
    cell->property_cell_background() = kStripe;
    cell->property_cell_background_set() = row % 2 == 1;
}

// Trims or extends the store at its end to match RowCount, then writes only the cells whose text
// differs. Example: with 5 store rows and 3 grid rows, two rows are erased from the end and rows 0
// to 2 are compared cell by cell.
void GridView::syncRows() {
    syncing_ = true;
    auto children = store_->children();
    const auto wanted = static_cast<size_t>(grid_.RowCount());
    while (children.size() > wanted) store_->erase(--children.end());
    while (children.size() < wanted) store_->append();
    int32_t row = 0;
    for (auto& r : children) {
        for (int32_t col = 0; col < grid_.ColumnCount(); ++col) {
            const std::string& text = grid_.Cells(col, row);
            auto& column = columns_[static_cast<size_t>(col)];
            if (Glib::ustring(r[column]).raw() != text) r[column] = text;
        }
        ++row;
    }
    syncing_ = false;
    // Runs after syncing_ is cleared: erasing rows may have dropped the selected row, so the
    // grid's selection is applied again. Header notes are redrawn and a waiting scroll is tried
    // now that the rows exist.
    syncSelection();
    syncHeaderNotes();
    scroll();
}

void GridView::scroll() {
    // A row added inside the grid's update bracket reaches the view only at its end.
    if (scrollTo_ < 0 || scrollTo_ >= static_cast<int32_t>(store_->children().size())) return;
    // scrollTo_ is cleared only once the scroll happens; while the row is missing, the request
    // waits for the next syncRows.
    tree_.scroll_to_row(Gtk::TreePath(std::to_string(scrollTo_)));
    scrollTo_ = -1;
}

void GridView::syncHeaderNotes() {
    for (Gtk::Widget* header : headers_) header->queue_draw();
}

void GridView::drawHeaderNote(Gtk::Widget& header, int32_t column,
                              const Cairo::RefPtr<Cairo::Context>& cr) {
    // The note function is asked for each column at each draw; an empty string draws nothing.
    const std::string text = headerNote_(column);
    if (text.empty()) return;
    auto layout = header.create_pango_layout(text);
    // A little smaller than the caption, so a long total leaves it room.
    Pango::FontDescription font = header.get_pango_context()->get_font_description();
    // Pango sizes are integers, so the result rounds down. Example: 10240 units (10pt) becomes
    // 9216 (9pt).
    font.set_size(font.get_size() * 9 / 10);
    layout->set_font_description(font);
    int width, height;
    layout->get_pixel_size(width, height);
    const Gdk::RGBA colour(kNoteColour);
    // The colour's alpha is ignored; the note is always drawn opaque.
    cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), 1.0);
    // Right-aligned kNoteInset pixels from the header's edge and centred vertically; integer
    // division can leave it one pixel high.
    cr->move_to(header.get_allocated_width() - kNoteInset - width,
                (header.get_allocated_height() - height) / 2);
    layout->show_in_cairo_context(cr);
}

void GridView::syncSelection() {
    syncing_ = true;
    auto selection = tree_.get_selection();
    const int32_t row = grid_.Selected();
    // A negative or out-of-range grid selection clears the view's selection rather than pointing
    // at a row the store lacks.
    if (row < 0 || row >= static_cast<int32_t>(store_->children().size()))
        selection->unselect_all();
    else
        selection->select(Gtk::TreePath(std::to_string(row)));
    syncing_ = false;
}

bool GridView::onButtonPress(GdkEventButton* event) {
    // Only the primary button on the rows area counts. Headers have their own windows, so clicks
    // on them are left to their buttons.
    if (event->button != 1 || event->window != tree_.get_bin_window()->gobj()) return false;
    Gtk::TreePath path;
    Gtk::TreeViewColumn* column = nullptr;
    int cellX, cellY;
    const bool onCell = tree_.get_path_at_pos(
        static_cast<int>(event->x), static_cast<int>(event->y), path, column, cellX, cellY);
    int32_t col = -1;  // stays so on the filler
    // The index is found by matching the clicked view column against the grid's columns. The
    // filler, or a press on no row, keeps -1.
    for (int32_t i = 0; onCell && i < grid_.ColumnCount(); ++i)
        if (tree_.get_column(i) == column) col = i;
    const int32_t row = onCell ? path[0] : -1;
    // GDK sends a single press before each double press, so the first half of a double-click has
    // already run CellClick. Returning true stops the tree view's own double-click handling; a
    // double-click off any cell goes to the grid's DblClick.
    if (event->type == GDK_2BUTTON_PRESS) {
        if (onCell && col >= 0)
            grid_.CellDblClick(col, row);
        else
            grid_.DblClick();
        return true;
    }
    if (event->type == GDK_BUTTON_PRESS && onCell && col >= 0) {
        grid_.SetSelected(row);  // a click selects its row before the click's command runs
        grid_.CellClick(col, row);
    }
    // Returning false lets the tree view still handle the single press itself.
    return false;
}
