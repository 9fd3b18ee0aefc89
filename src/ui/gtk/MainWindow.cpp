#include "ui/gtk/MainWindow.h"

#include <charconv>

#include "ui/gtk/Application.h"
#include "ui/gtk/Logo.h"

namespace {

// Sizes and places of the layout, in pixels of the client area.
constexpr int kMargin = 8;
constexpr int kTabWidth = 665, kTabHeight = 429;
constexpr int kGridWidth = 649, kGridHeight = 358;
constexpr int kButtonWidth = 80, kButtonHeight = 21;
constexpr int kButtonRow = kMargin + kGridHeight + kMargin;
constexpr int kStartTop = kMargin + kTabHeight + kMargin;
constexpr int kStartHeight = 25;
constexpr int kStatusHeight = 22;

// The controls are as compact as the layout's sizes ask.
const char* const kStyle = R"(
#QuorvaneMain { font-family: "Liberation Sans", "Nimbus Sans", Arial, sans-serif; font-size: 9pt; }
button { min-height: 0; min-width: 0; padding: 0 4px; }
#ClearButton { padding: 0; font-size: 8px; }
entry { min-height: 0; padding: 1px 4px; }
combobox button { padding: 0 2px; }
notebook > header > tabs > tab { min-height: 0; min-width: 0; padding: 2px 6px; margin: 0; }
frame > label { font-weight: bold; }
#StatusBar { border-top: 1px solid #c0c0c0; }
)";

}  // namespace

TMainWindow::TMainWindow(TMainForm& form) : form_(form) {
    auto css = Gtk::CssProvider::create();
    css->load_from_data(kStyle);
    Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    set_name("QuorvaneMain");
    set_title(form.Caption);
    set_resizable(false);  // fixed size: no maximize
    set_type_hint(Gdk::WINDOW_TYPE_HINT_NORMAL);
    root_.set_size_request(form.ClientWidth, form.ClientHeight);
    add(root_);
    if (form.Left() && form.Top())
        move(*form.Left(), *form.Top());
    else
        set_position(Gtk::WIN_POS_CENTER);
    connect_(form.OnWindowChange, [this] { onWindowChange(); });

    tabs_.set_name(form.TabControl.Name);
    tabs_.set_size_request(kTabWidth, kTabHeight);
    tabs_.set_scrollable(true);  // the tabs never widen the fixed-size window
    const auto& t = form.TabControl.Tabs;
    auto page = [&](Gtk::Widget& content, int index) {
        tabs_.append_page(content, t[static_cast<size_t>(index)].Text);
        content.set_name(t[static_cast<size_t>(index)].Name);
    };
    page(itemTab(form.ProxyStringGrid,
                 {&form.NewProxyButton, &form.EditProxyButton, &form.DeleteProxyButton}, &form.DropProxyButton),
         TMainForm::ProxyTab);
    page(itemTab(form.MapperStringGrid,
                 {&form.NewMapperButton, &form.EditMapperButton, &form.DeleteMapperButton}, &form.DropMapperButton),
         TMainForm::MapperTab);
    page(domainTab(), TMainForm::DomainTab);
    page(itemTab(form.AccessStringGrid,
                 {&form.NewAccessButton, &form.EditAccessButton, &form.DeleteAccessButton}, nullptr),
         TMainForm::AccessTab);
    page(monitorTab(), TMainForm::MonitorTab);
    page(settingsTab(), TMainForm::SettingsTab);
    page(aboutTab(), TMainForm::AboutTab);
    root_.put(tabs_, kMargin, kMargin);

    auto showTab = [this] {
        if (form_.TabControl.TabIndex() >= 0) tabs_.set_current_page(form_.TabControl.TabIndex());
    };
    showTab();
    connect_(form.TabControl.OnChange, showTab);
    tabs_.signal_switch_page().connect([this](Gtk::Widget*, guint index) {
        form_.TabControl.SetTabIndex(static_cast<int32_t>(index));
    });
    bindSensitive(form.TabControl, tabs_);

    root_.put(button(form.StartButton, kTabWidth, kStartHeight), kMargin, kStartTop);
    root_.put(statusBar(), 0, form.ClientHeight - kStatusHeight);

    connect_(form.MonitorTimer.OnEnabledChange, [this] { onTimerChange(); });
    onTimerChange();
    property_is_active().signal_changed().connect([this] { onActiveChange(); });

    form.ErrorBox = [this](const std::string& msg) {
        Gtk::MessageDialog box(*this, msg, false, Gtk::MESSAGE_ERROR, Gtk::BUTTONS_OK, true);
        box.run();
    };
    form.ConfirmBox = [this](const std::string& question) {
        Gtk::MessageDialog box(*this, question, false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_YES_NO, true);
        box.set_default_response(Gtk::RESPONSE_NO);
        return box.run() != Gtk::RESPONSE_NO;
    };
    root_.show_all();

    if (form.FormCreate) form.FormCreate();
}

TMainWindow::~TMainWindow() {
    tick_.disconnect();
    form_.ErrorBox = nullptr;
    form_.ConfirmBox = nullptr;
}

void ReportHint(Gtk::Widget& w, const std::string& hint) {
    if (hint.empty()) return;
    w.add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
    auto report = [](const std::string& text) {
        if (MainForm && MainForm->OnHint) MainForm->OnHint(text);
    };
    w.signal_enter_notify_event().connect([report, hint](GdkEventCrossing*) {
        report(hint);
        return false;
    });
    w.signal_leave_notify_event().connect([report](GdkEventCrossing* event) {
        // Crossing into a child of the control (an entry's own window) is no leaving.
        if (event->detail != GDK_NOTIFY_INFERIOR) report("");
        return false;
    });
}

void TMainWindow::bindSensitive(TControl& c, Gtk::Widget& w) {
    w.set_sensitive(c.Enabled());
    connect_(c.OnStateChange, [&c, &w] { w.set_sensitive(c.Enabled()); });
    ReportHint(w, c.Hint);
}

Gtk::Button& TMainWindow::button(TButton& b, int width, int height) {
    auto* w = Gtk::make_managed<Gtk::Button>(b.Text());
    w->set_name(b.Name);
    w->set_size_request(width, height);
    w->signal_clicked().connect([&b] { b.Click(); });
    bindSensitive(b, *w);
    connect_(b.OnStateChange, [&b, w] { w->set_label(b.Text()); });
    return *w;
}

Gtk::CheckButton& TMainWindow::checkBox(TCheckBox& c) {
    auto* w = Gtk::make_managed<Gtk::CheckButton>(c.Text());
    w->set_name(c.Name);
    w->set_active(c.IsChecked());
    w->signal_toggled().connect([&c, w] { c.SetChecked(w->get_active()); });
    bindSensitive(c, *w);
    connect_(c.OnStateChange, [&c, w] {
        if (w->get_active() != c.IsChecked()) w->set_active(c.IsChecked());
    });
    return *w;
}

Gtk::Label& TMainWindow::label(TLabel& l) {
    auto* w = Gtk::make_managed<Gtk::Label>(l.Text());
    w->set_name(l.Name);
    connect_(l.OnStateChange, [&l, w] { w->set_text(l.Text()); });
    return *w;
}

Gtk::Entry& TMainWindow::edit(TEdit& e) {
    auto* w = Gtk::make_managed<Gtk::Entry>();
    w->set_name(e.Name);
    w->set_text(e.Text());
    w->signal_changed().connect([&e, w] {
        if (w->get_text().raw() != e.Text()) e.Type(w->get_text());
    });
    bindSensitive(e, *w);
    connect_(e.OnStateChange, [&e, w] {
        if (w->get_text().raw() != e.Text()) w->set_text(e.Text());
    });
    return *w;
}

Gtk::ComboBoxText& TMainWindow::comboEdit(TComboEdit& c) {
    auto* w = Gtk::make_managed<Gtk::ComboBoxText>(true);
    w->set_name(c.Name);
    auto fill = [&c, w] {
        w->remove_all();
        for (const std::string& item : c.Items.Items()) w->append(item);
    };
    auto show = [&c, w] {
        if (w->get_active_row_number() != c.ItemIndex()) w->set_active(c.ItemIndex());
        if (w->get_entry_text().raw() != c.Text()) w->get_entry()->set_text(c.Text());
    };
    fill();
    show();
    connect_(c.Items.OnChange, [fill, show] {
        fill();
        show();
    });
    connect_(c.OnStateChange, show);
    w->signal_changed().connect([&c, w] {
        // Typing also changes the box; only a chosen entry counts here.
        const int index = w->get_active_row_number();
        if (index >= 0 && index != c.ItemIndex()) c.Choose(index);
    });
    auto commit = [&c, w] { c.Commit(w->get_entry_text()); };
    w->get_entry()->signal_activate().connect(commit);
    w->get_entry()->signal_focus_out_event().connect([commit](GdkEventFocus*) {
        commit();
        return false;
    });
    bindSensitive(c, *w);
    ReportHint(*w->get_entry(), c.Hint);  // the box itself has no window to see the pointer
    return *w;
}

Gtk::Entry& TMainWindow::numberBox(TNumberBox& n) {
    auto* w = Gtk::make_managed<Gtk::Entry>();
    w->set_name(n.Name);
    w->set_width_chars(1);
    w->set_alignment(Gtk::ALIGN_END);
    auto show = [&n, w] { w->set_text(std::to_string(n.Value())); };
    show();
    connect_(n.OnStateChange, show);
    // Typed text counts when committed; text that is no number is put back.
    auto commit = [&n, w, show] {
        const std::string text = w->get_text();
        int32_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size()) n.SetValue(value);
        show();
    };
    w->signal_activate().connect(commit);
    w->signal_focus_out_event().connect([commit](GdkEventFocus*) {
        commit();
        return false;
    });
    w->signal_key_press_event().connect(
        [&n](GdkEventKey* key) {
            if (key->keyval == GDK_KEY_Up) n.SetValue(n.Value() + n.Step);
            else if (key->keyval == GDK_KEY_Down) n.SetValue(n.Value() - n.Step);
            else return false;
            return true;
        },
        false);
    w->add_events(Gdk::SCROLL_MASK);
    w->signal_scroll_event().connect([&n](GdkEventScroll* scroll) {
        if (scroll->direction == GDK_SCROLL_UP) n.SetValue(n.Value() + n.Step);
        else if (scroll->direction == GDK_SCROLL_DOWN) n.SetValue(n.Value() - n.Step);
        return true;
    });
    bindSensitive(n, *w);
    return *w;
}

Gtk::Widget& TMainWindow::memo(TMemo& m) {
    auto* view = Gtk::make_managed<Gtk::TextView>();
    view->set_name(m.Name);
    view->set_editable(false);
    view->set_cursor_visible(false);
    view->set_monospace(true);
    auto buffer = view->get_buffer();
    auto end = buffer->create_mark(buffer->end(), false);
    connect_(m.OnLinesAdded, [&m, view, buffer, end](size_t first) {
        // One insert for the whole batch, then one scroll.
        std::string text;
        const auto& lines = m.Lines();
        for (size_t i = first; i < lines.size(); ++i) {
            if (i > 0) text += '\n';
            text += lines[i];
        }
        // The buffer refuses a whole insert that is not UTF-8: such bytes are shown as
        // replacement characters instead of losing the batch.
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
            gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
            text = valid;
            g_free(valid);
        }
        buffer->insert(buffer->end(), text);
        view->scroll_to(end);
    });
    connect_(m.OnCleared, [buffer] { buffer->set_text(""); });
    auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroll->set_shadow_type(Gtk::SHADOW_IN);
    scroll->add(*view);
    return *scroll;
}

Gtk::Widget& TMainWindow::itemTab(TStringGrid& grid, std::initializer_list<TButton*> buttons, TButton* drop) {
    auto* page = Gtk::make_managed<Gtk::Fixed>();
    auto& view = *grids_.emplace_back(std::make_unique<TGridView>(grid));
    view.set_size_request(kGridWidth, kGridHeight);
    page->put(view, kMargin, kMargin);
    int x = kMargin;
    for (TButton* b : buttons) {
        page->put(button(*b, kButtonWidth, kButtonHeight), x, kButtonRow);
        x += kButtonWidth + kMargin;
    }
    if (drop) page->put(button(*drop, kButtonWidth, kButtonHeight), kMargin + kGridWidth - kButtonWidth, kButtonRow);
    return *page;
}

Gtk::Widget& TMainWindow::domainTab() {
    auto& page = static_cast<Gtk::Fixed&>(
        itemTab(form_.DomainStringGrid, {&form_.NewDomainButton, &form_.EditDomainButton, &form_.DeleteDomainButton},
                nullptr));
    constexpr int kNumberWidth = 41, kComboWidth = 176;
    const int numberX = kMargin + kGridWidth - kNumberWidth;
    auto& number = numberBox(form_.DomainNumberBox);
    number.set_size_request(kNumberWidth, kButtonHeight);
    page.put(number, numberX, kButtonRow);
    auto& combo = comboEdit(form_.DomainComboEdit);
    combo.set_size_request(kComboWidth, kButtonHeight);
    combo.get_entry()->set_width_chars(1);
    page.put(combo, numberX - kMargin - kComboWidth, kButtonRow);
    return page;
}

Gtk::Widget& TMainWindow::monitorTab() {
    constexpr int kMonitorHeight = 258, kLogHeight = 120, kClearSize = 13;
    auto* page = Gtk::make_managed<Gtk::Fixed>();
    auto& view = *grids_.emplace_back(std::make_unique<TGridView>(form_.MonitorStringGrid));
    view.set_size_request(kGridWidth, kMonitorHeight);
    page->put(view, kMargin, kMargin);

    auto* overlay = Gtk::make_managed<Gtk::Overlay>();
    auto& log = memo(form_.LogMemo);
    log.set_size_request(kGridWidth, kLogHeight);
    overlay->add(log);
    auto& clear = button(form_.ClearButton, kClearSize, kClearSize);
    clear.set_halign(Gtk::ALIGN_END);
    clear.set_valign(Gtk::ALIGN_END);
    overlay->add_overlay(clear);
    page->put(*overlay, kMargin, kMargin + kMonitorHeight + kMargin);
    return *page;
}

Gtk::Widget& TMainWindow::settingsTab() {
    auto* page = Gtk::make_managed<Gtk::Fixed>();
    auto group = [](const char* title, int width) {
        auto* frame = Gtk::make_managed<Gtk::Frame>(title);
        frame->set_size_request(width, -1);
        auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
        box->set_border_width(6);
        frame->add(*box);
        return std::pair{frame, box};
    };
    auto [options, optionsBox] = group("Options", 137);
    for (TCheckBox* c : {&form_.StartCheckBox, &form_.MinimizeCheckBox, &form_.HideCheckBox, &form_.TrayCheckBox,
                         &form_.ExitCheckBox, &form_.DeleteCheckBox, &form_.UpdateCheckBox})
        optionsBox->pack_start(checkBox(*c), Gtk::PACK_SHRINK);
    page->put(*options, kMargin, kMargin);

    auto [logging, loggingBox] = group("Logging", 192);
    auto& timeLabel = label(form_.TimeLabel);
    timeLabel.set_xalign(0);
    loggingBox->pack_start(timeLabel, Gtk::PACK_SHRINK);
    loggingBox->pack_start(edit(form_.TimeEdit), Gtk::PACK_SHRINK);
    for (TCheckBox* c : {&form_.LogCheckBox, &form_.HTTPSCheckBox, &form_.ErrorCheckBox})
        loggingBox->pack_start(checkBox(*c), Gtk::PACK_SHRINK);
    page->put(*logging, kMargin + 137 + kMargin, kMargin);

    page->put(button(form_.SaveButton, kButtonWidth, kButtonHeight), kMargin, kButtonRow);
    return *page;
}

Gtk::Widget& TMainWindow::aboutTab() {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    box->set_valign(Gtk::ALIGN_CENTER);
    auto* logo = Gtk::make_managed<Gtk::Image>(MakeLogo(128));
    logo->set_name("LogoImage");
    logo->set_size_request(128, 128);
    box->pack_start(*logo, Gtk::PACK_SHRINK, 8);
    for (TLabel* l : {&form_.ApplicationLabel, &form_.OSSLLabel, &form_.ZLibLabel, &form_.GTKLabel})
        box->pack_start(label(*l), Gtk::PACK_SHRINK);
    auto& web = button(form_.WebsiteButton, kButtonWidth, kButtonHeight);
    web.set_halign(Gtk::ALIGN_CENTER);
    box->pack_start(web, Gtk::PACK_SHRINK, 8);
    return *box;
}

Gtk::Widget& TMainWindow::statusBar() {
    auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
    bar->set_name("StatusBar");
    bar->set_size_request(form_.ClientWidth, kStatusHeight);
    // A label has no window of its own to see the pointer: a box around it does.
    auto hinted = [this](TLabel& l) -> Gtk::Widget& {
        auto* box = Gtk::make_managed<Gtk::EventBox>();
        box->add(label(l));
        ReportHint(*box, l.Hint);
        return *box;
    };
    auto& left = hinted(form_.LeftLabel);
    left.set_size_request(96, -1);
    bar->pack_start(left, Gtk::PACK_SHRINK);
    bar->pack_start(*Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_VERTICAL), Gtk::PACK_SHRINK);
    bar->pack_start(hinted(form_.RightLabel), Gtk::PACK_EXPAND_WIDGET);
    return *bar;
}

void TMainWindow::onTimerChange() {
    tick_.disconnect();
    if (!form_.MonitorTimer.Enabled()) return;
    tick_ = Glib::signal_timeout().connect(
        [this] {
            Guarded([this] { form_.MonitorTimer.Tick(); });
            return true;
        },
        static_cast<unsigned>(form_.MonitorTimer.Interval));
}

void TMainWindow::onWindowChange() {
    if (form_.Visible() != get_visible()) {
        if (form_.Visible())
            show();
        else
            hide();
    }
    if (form_.Left() && form_.Top()) {
        int x, y;
        get_position(x, y);
        if (x != *form_.Left() || y != *form_.Top()) move(*form_.Left(), *form_.Top());
    }
    const bool minimized = get_window() && (get_window()->get_state() & Gdk::WINDOW_STATE_ICONIFIED);
    if (minimized != (form_.WindowState() == TWindowState::Minimized)) {
        if (minimized)
            deiconify();
        else
            iconify();
    }
}

void TMainWindow::onActiveChange() {
    const bool active = property_is_active();
    if (active == active_) return;
    active_ = active;
    auto& handler = active ? form_.FormActivate : form_.FormDeactivate;
    if (handler) Guarded(handler);
}

bool TMainWindow::on_delete_event(GdkEventAny*) {
    bool close = true;
    // A failing close handler is reported and the window stays.
    if (form_.FormClose && !Guarded([&] { close = form_.FormClose(); })) close = false;
    if (close) {
        hide();
        if (OnClosed) OnClosed();
    }
    return true;  // the window object lives on until its owner ends
}

bool TMainWindow::on_window_state_event(GdkEventWindowState* event) {
    form_.SetWindowState(event->new_window_state & GDK_WINDOW_STATE_ICONIFIED ? TWindowState::Minimized
                                                                               : TWindowState::Normal);
    return Gtk::Window::on_window_state_event(event);
}

bool TMainWindow::on_configure_event(GdkEventConfigure* event) {
    if (get_visible()) {
        int x, y;
        get_position(x, y);
        form_.SetPosition(x, y);
    }
    return Gtk::Window::on_configure_event(event);
}

void TMainWindow::on_show() {
    Gtk::Window::on_show();
    form_.SetVisible(true);
}

void TMainWindow::on_hide() {
    Gtk::Window::on_hide();
    form_.SetVisible(false);
}
