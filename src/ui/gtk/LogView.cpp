/*
 * Draws a TMemo's lines on a drawing area with its own scroll bars, where vadj_ counts lines and
 * hadj_ counts pixels. The memo's signals schedule takeIn. takeIn records the memo's line range
 * and the widest line, resizes both adjustments through fitPage, and scrolls to the end. Drawing,
 * ShownLines, selection and copying all read the memo's lines directly by number, offset by
 * memo_.First(). measure sets the line height and character width from one glyph; rows() and
 * fitPage depend on them, so measure runs first and again on every style update.
 */
#include "ui/gtk/LogView.h"

#include <algorithm>
#include <cmath>

namespace {

// The delay from the first notice of new lines to their intake; later notices within it join the
// same intake.
constexpr unsigned kIntakeMs = 100;
constexpr int kPad = 2;  // pixels between the frame and the text
// The number of lines one wheel notch moves.
constexpr int kWheelLines = 3;

// Pango takes only UTF-8: other bytes are shown as replacement characters.
std::string validText(const std::string& line) {
    if (g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr)) return line;
    // Called only for invalid text; GLib returns a copy with replacement characters, which is
    // copied into out and then freed with g_free.
    gchar* valid = g_utf8_make_valid(line.data(), static_cast<gssize>(line.size()));
    std::string out = valid;
    g_free(valid);
    return out;
}

}  // namespace

LogView::LogView(TMemo& memo)
    : memo_(memo),
      vadj_(Gtk::Adjustment::create(0, 0, 0, 1, 1, 0)),
      hadj_(Gtk::Adjustment::create(0, 0, 0, 8, 64, 0)),
      vbar_(vadj_, Gtk::ORIENTATION_VERTICAL),
      hbar_(hadj_, Gtk::ORIENTATION_HORIZONTAL) {
    set_shadow_type(Gtk::SHADOW_IN);
    canvas_.get_style_context()->add_class("view");
    canvas_.get_style_context()->add_class("monospace");
    canvas_.set_hexpand(true);
    canvas_.set_vexpand(true);
    canvas_.add_events(Gdk::SCROLL_MASK | Gdk::SMOOTH_SCROLL_MASK | Gdk::BUTTON_PRESS_MASK |
                       Gdk::BUTTON1_MOTION_MASK | Gdk::KEY_PRESS_MASK);
    canvas_.set_can_focus(true);
    grid_.attach(canvas_, 0, 0);
    grid_.attach(vbar_, 1, 0);
    grid_.attach(hbar_, 0, 1);
    add(grid_);
    grid_.show_all();
    // no_show_all keeps a later show_all on the window from revealing the bar; only fitPage
    // decides whether it shows.
    hbar_.set_no_show_all(true);
    hbar_.hide();  // until a line is wider than the view

    // Measured before any drawing, so rows() and fitPage start from real metrics rather than the
    // 1-pixel defaults.
    measure();
    // Also on every change of state (the window losing the focus): only the metrics here.
    canvas_.signal_style_updated().connect([this] {
        measure();
        fitPage();
        canvas_.queue_draw();
    });
    canvas_.signal_draw().connect(sigc::mem_fun(*this, &LogView::draw), false);
    canvas_.signal_scroll_event().connect(sigc::mem_fun(*this, &LogView::scroll), false);
    canvas_.signal_button_press_event().connect(
        [this](GdkEventButton* event) {
            if (event->button != GDK_BUTTON_PRIMARY) return false;
            // The focus moves to the canvas so that Ctrl+A and Ctrl+C reach key(). The pressed
            // line becomes both the anchor and the whole selection.
            canvas_.grab_focus();
            anchor_ = lineAt(event->y);
            select(anchor_, anchor_);
            return true;
        },
        false);
    canvas_.signal_motion_notify_event().connect(
        [this](GdkEventMotion* event) {
            // BUTTON1_MOTION_MASK delivers motion only while button 1 is held. The selection spans
            // from the anchor to the line under the pointer in either direction.
            select(anchor_, lineAt(event->y));
            return true;
        },
        false);
    canvas_.signal_key_press_event().connect(sigc::mem_fun(*this, &LogView::key), false);
    // The page size depends on the height, so every new allocation refits both ranges.
    canvas_.signal_size_allocate().connect([this](Gtk::Allocation&) { fitPage(); });
    canvas_.signal_map().connect([this] { takeIn(); });  // catches up on what came while hidden
    // An intake is neither run nor scheduled while unmapped; the map handler catches up with one
    // takeIn.
    canvas_.signal_unmap().connect([this] { pending_.disconnect(); });
    vadj_->signal_value_changed().connect([this] { canvas_.queue_draw(); });
    hadj_->signal_value_changed().connect([this] { canvas_.queue_draw(); });
    // The count is ignored; takeIn reads the range from the memo itself.
    connect_(memo.OnLinesAdded, [this](uint64_t) { linesAdded(); });
    connect_(memo.OnCleared, [this] { takeIn(); });
}

// Stops a waiting timer so it cannot call takeIn on a destroyed view.
LogView::~LogView() { pending_.disconnect(); }

void LogView::measure() {
    // The same layout is reused by draw for every line. The width of "M" stands for every
    // character, which holds for the monospace class set on the canvas. The max with 1 keeps
    // rows() from dividing by zero.
    layout_ = canvas_.create_pango_layout("M");
    int w = 0, h = 0;
    layout_->get_pixel_size(w, h);
    charWidth_ = std::max(w, 1);
    lineHeight_ = std::max(h, 1);
}

int LogView::rows() const {
    // Example: a height of 124 with a 15-pixel line gives (124 - 4) / 15 = 8 rows; there is never
    // less than 1.
    return std::max(1, (canvas_.get_allocated_height() - 2 * kPad) / lineHeight_);
}

void LogView::linesAdded() {
    // At most one timer is waiting at a time. It returns false so it fires once, and linesAdded
    // arms a new one for lines that come later.
    if (canvas_.get_mapped() && !pending_.connected())
        pending_ = Glib::signal_timeout().connect(
            [this] {
                takeIn();
                return false;
            },
            kIntakeMs);
}

void LogView::takeIn() {
    pending_.disconnect();
    if (memo_.Lines().empty()) widest_ = 0;
    for (uint64_t n = std::max(end_, memo_.First()); n < memo_.End(); ++n)
        widest_ = std::max(widest_, memo_.Lines()[n - memo_.First()].size());
    first_ = memo_.First();
    end_ = memo_.End();
    fitPage();
    // The adjustment clamps the value to upper minus page, so the last page fills the view.
    vadj_->set_value(vadj_->get_upper());  // the newest line at the bottom
    canvas_.queue_draw();
}

void LogView::fitPage() {
    const double count = static_cast<double>(end_ - first_);
    const int page = rows();
    // The top line is clamped so the last page stays full. Example: 50 lines, 8 rows and a value
    // of 45 give 42.
    vadj_->configure(std::min(vadj_->get_value(), std::max(0.0, count - page)), 0, count, 1, page,
                     page);
    // Example: a widest line of 100 bytes at 7 pixels each gives 704 pixels. In a 600-pixel view
    // the bar shows, the largest offset is 104, and one step is 4 characters.
    const int textWidth = static_cast<int>(widest_) * charWidth_ + 2 * kPad;
    const int width = std::max(canvas_.get_allocated_width(), 1);
    hadj_->configure(
        std::min(hadj_->get_value(), static_cast<double>(std::max(0, textWidth - width))), 0,
        textWidth, charWidth_ * 4, width, width);
    hbar_.set_visible(textWidth > width);
}

template <class Fn>
void LogView::forShown(Fn&& fn) const {
    const uint64_t top = first_ + static_cast<uint64_t>(std::lround(vadj_->get_value()));
    // One row more than fits is drawn, so a partly visible last row is drawn as well.
    const uint64_t bottom = std::min(end_, top + static_cast<uint64_t>(rows()) + 1);
    for (uint64_t n = top; n < bottom; ++n)
        // A line the memo dropped since the intake leaves its row empty until the next one.
        if (n >= memo_.First() && n < memo_.End())
            fn(static_cast<int>(n - top), memo_.Lines()[n - memo_.First()]);
}

std::vector<std::string> LogView::ShownLines() const {
    std::vector<std::string> out;
    forShown([&](int, const std::string& line) { out.push_back(validText(line)); });
    return out;
}

bool LogView::draw(const Cairo::RefPtr<Cairo::Context>& cr) {
    auto style = canvas_.get_style_context();
    const int width = canvas_.get_allocated_width(), height = canvas_.get_allocated_height();
    style->render_background(cr, 0, 0, width, height);
    const double x = kPad - hadj_->get_value();
    const uint64_t top = first_ + static_cast<uint64_t>(std::lround(vadj_->get_value()));
    forShown([&](int row, const std::string& line) {
        const int y = kPad + row * lineHeight_;
        const uint64_t n = top + static_cast<uint64_t>(row);
        // selFrom_ starts above selTo_, so no line is selected until the user selects.
        const bool selected = n >= selFrom_ && n <= selTo_;
        if (selected) {
            style->context_save();
            // Selected rows are painted in the selected state, and the text colour below is then
            // taken from that state. context_restore returns the next row to the normal state.
            style->set_state(Gtk::STATE_FLAG_SELECTED | Gtk::STATE_FLAG_FOCUSED);
            style->render_background(cr, 0, y, width, lineHeight_);
        }
        const Gdk::RGBA color = style->get_color(style->get_state());
        cr->set_source_rgba(color.get_red(), color.get_green(), color.get_blue(),
                            color.get_alpha());
        const std::string text = validText(line);
        pango_layout_set_text(layout_->gobj(), text.data(), static_cast<int>(text.size()));
        cr->move_to(x, y);
        layout_->show_in_cairo_context(cr);
        if (selected) style->context_restore();
    });
    // Returning true stops the default drawing of the area.
    return true;
}

uint64_t LogView::lineAt(double y) const {
    // Pixels above the first row count as row 0. Example: y = 40 with a 15-pixel line gives row
    // floor(38 / 15) = 2.
    const double row = std::max(0.0, std::floor((y - kPad) / lineHeight_));
    const uint64_t n = first_ + static_cast<uint64_t>(std::lround(vadj_->get_value())) +
                       static_cast<uint64_t>(row);
    // The line is clamped to the last line taken in; with no lines taken in it is 0.
    return std::min(n, end_ == 0 ? 0 : end_ - 1);
}

void LogView::select(uint64_t from, uint64_t to) {
    // The ends are stored in order, so dragging upward selects the same lines as dragging down.
    selFrom_ = std::min(from, to);
    selTo_ = std::max(from, to);
    canvas_.queue_draw();
}

bool LogView::key(GdkEventKey* event) {
    if (!(event->state & GDK_CONTROL_MASK)) return false;
    // The key is lowered so that Shift or Caps Lock do not change the meaning of Ctrl+A and
    // Ctrl+C.
    switch (gdk_keyval_to_lower(event->keyval)) {
        case GDK_KEY_a:
            // The selection covers the lines taken in, not lines that arrived since; with none,
            // nothing changes.
            if (end_ > first_) select(first_, end_ - 1);
            return true;
        case GDK_KEY_c: {
            std::string text;
            bool any = false;
            // Only selected lines the memo still holds are copied, joined by newlines. An empty
            // selection leaves the clipboard as it was.
            for (uint64_t n = std::max(selFrom_, memo_.First()); n <= selTo_ && n < memo_.End();
                 ++n) {
                if (any) text += '\n';
                text += validText(memo_.Lines()[n - memo_.First()]);
                any = true;
            }
            if (any) Gtk::Clipboard::get()->set_text(text);
            return true;
        }
        default:
            return false;
    }
}

bool LogView::scroll(GdkEventScroll* event) {
    double dx = 0, dy = 0;
    switch (event->direction) {
        case GDK_SCROLL_UP:
            dy = -kWheelLines;
            break;
        case GDK_SCROLL_DOWN:
            dy = kWheelLines;
            break;
        case GDK_SCROLL_LEFT:
            dx = -hadj_->get_step_increment();
            break;
        case GDK_SCROLL_RIGHT:
            dx = hadj_->get_step_increment();
            break;
        case GDK_SCROLL_SMOOTH:
            dx = event->delta_x * hadj_->get_step_increment();
            dy = event->delta_y * kWheelLines;
            break;
    }
    // Vertical moves are rounded to whole lines so the top row stays aligned. Both adjustments
    // clamp to their ranges.
    if (dy != 0) vadj_->set_value(std::round(vadj_->get_value() + dy));
    if (dx != 0) hadj_->set_value(hadj_->get_value() + dx);
    return true;
}
