/*
 * Builds the main form's GTK window: a fixed-size layout of tabs, grids, buttons, a log view and a
 * status bar, each bound to the form's controls, with the bindings kept in connect_. The form
 * drives the window through its signals for window, tab and timer changes, and through the
 * ErrorBox, ConfirmBox and BringToFront callbacks set here and cleared in the destructor. The
 * window reports position, visibility, minimize state, activation and close back to the form.
 * Message boxes run modally through runBox, which records the open box so that CloseOnSignal can
 * answer it before closing.
 */
#include "ui/gtk/MainWindow.h"

#include <utility>

#include "ui/Service.h"
#include "ui/gtk/Application.h"
#include "ui/gtk/LogView.h"
#include "ui/gtk/Logo.h"

namespace {

// Sizes and places of the layout, in pixels of the client area.
constexpr int kMargin = 8;
constexpr int kTabWidth = 665, kTabHeight = 429;
constexpr int kGridWidth = 649, kGridHeight = 358;
constexpr int kButtonWidth = 80, kButtonHeight = 21;
// The button row sits one margin under the grid: 8 + 358 + 8 = 374 within a tab page.
constexpr int kButtonRow = kMargin + kGridHeight + kMargin;
// The Start button sits one margin under the tabs: 8 + 429 + 8 = 445 within the client area.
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

MainWindow::MainWindow(TMainForm& form) : form_(form) {
    auto css = Gtk::CssProvider::create();
    css->load_from_data(kStyle);
    // Added for the whole default screen, so the rules reach every window of the program on it,
    // not only this one.
    Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    // This name is what the window selector in kStyle matches.
    set_name("QuorvaneMain");
    set_title(form.Caption);
    set_resizable(false);  // fixed size: no maximize
    set_type_hint(Gdk::WINDOW_TYPE_HINT_NORMAL);
    // The window is not resizable, so this request sets the client size.
    root_.set_size_request(form.ClientWidth, form.ClientHeight);
    add(root_);
    set_position(Gtk::WIN_POS_CENTER);
    // Centring comes first; a position the form holds then overrides it.
    placeAsTheFormSays();
    connect_(form.OnWindowChange, [this] { onWindowChange(); });

    tabs_.set_name(form.TabControl.Name);
    tabs_.set_size_request(kTabWidth, kTabHeight);
    tabs_.set_scrollable(true);  // the tabs never widen the fixed-size window
    const auto& t = form.TabControl.Tabs;
    // The form's tab index is used below directly as the GTK page number, so the pages must be
    // appended in the order of TMainForm's tab constants.
    auto page = [&](Gtk::Widget& content, int index) {
        tabs_.append_page(content, t[static_cast<size_t>(index)].Text);
        content.set_name(t[static_cast<size_t>(index)].Name);
    };
    page(itemTab(form.ProxyStringGrid,
                 {&form.NewProxyButton, &form.EditProxyButton, &form.DeleteProxyButton},
                 &form.DropProxyButton),
         TMainForm::ProxyTab);
    page(itemTab(form.MapperStringGrid,
                 {&form.NewMapperButton, &form.EditMapperButton, &form.DeleteMapperButton},
                 &form.DropMapperButton),
         TMainForm::MapperTab);
    page(domainTab(), TMainForm::DomainTab);
    page(
        itemTab(form.AccessStringGrid,
                {&form.NewAccessButton, &form.EditAccessButton, &form.DeleteAccessButton}, nullptr),
        TMainForm::AccessTab);
    page(monitorTab(), TMainForm::MonitorTab);
    page(settingsTab(), TMainForm::SettingsTab);
    page(aboutTab(), TMainForm::AboutTab);
    root_.put(tabs_, kMargin, kMargin);

    auto showTab = [this] {
        // A negative tab index leaves the shown page as it is.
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
        Gtk::MessageDialog box(boxParent(), msg, false, Gtk::MESSAGE_ERROR, Gtk::BUTTONS_OK, true);
        // The text is only the error message; the box's parent is the window the user is working
        // in.
        box.set_keep_above(true);  // over an item dialog, which stays on top
        runBox(box);
    };
    form.ConfirmBox = [this](const std::string& question) {
        Gtk::MessageDialog box(boxParent(), question, false, Gtk::MESSAGE_QUESTION,
                               Gtk::BUTTONS_YES_NO, true);
        box.set_keep_above(true);
        // Enter gives No, and a box answered through CloseOnSignal also gets No; any other
        // response counts as agreement.
        box.set_default_response(Gtk::RESPONSE_NO);
        return runBox(box) != Gtk::RESPONSE_NO;
    };
    form.BringToFront = [this] {
        // The window shows in the taskbar again before it is raised.
        set_skip_taskbar_hint(false);
        present();
    };
    root_.show_all();

    // Runs last, after every widget, signal and callback exists, so the handler can use them.
    if (form.FormCreate) form.FormCreate();
}

MainWindow::~MainWindow() {
    // Stops the timer and clears the callbacks so the form cannot call into a destroyed window.
    tick_.disconnect();
    form_.ErrorBox = nullptr;
    form_.ConfirmBox = nullptr;
    form_.BringToFront = nullptr;
}

Gtk::Window& MainWindow::boxParent() {
    // The window the user works in: an item dialog whose Save failed, or this one.
    for (Gtk::Window* w : Gtk::Window::list_toplevels())
        if (w != this && w->get_visible() && w->property_is_active()) return *w;
    return *this;
}

// The helpers keep each binding in connect_, so the bindings end with the window.
void MainWindow::bindSensitive(TControl& c, Gtk::Widget& w) { ::bindSensitive(connect_, c, w); }

Gtk::Button& MainWindow::button(TButton& b, int width, int height) {
    auto& w = bindButton(connect_, b);
    w.set_size_request(width, height);
    return w;
}

Gtk::CheckButton& MainWindow::checkBox(TCheckBox& c) { return bindCheckBox(connect_, c); }
Gtk::Label& MainWindow::label(TLabel& l) { return bindLabel(connect_, l); }
Gtk::Entry& MainWindow::edit(TEdit& e) { return bindEdit(connect_, e); }
Gtk::ComboBoxText& MainWindow::comboEdit(TComboEdit& c) { return bindComboEdit(connect_, c); }
Gtk::Entry& MainWindow::numberBox(TNumberBox& n) { return bindNumberBox(connect_, n); }

Gtk::Widget& MainWindow::memo(TMemo& m) {
    auto* view = Gtk::make_managed<LogView>(m);
    view->set_name(m.Name);
    return *view;
}

Gtk::Widget& MainWindow::itemTab(TStringGrid& grid, std::initializer_list<TButton*> buttons,
                                 TButton* drop) {
    auto* page = Gtk::make_managed<Gtk::Fixed>();
    // The grid views are owned by grids_ rather than by GTK, so they live exactly as long as the
    // window.
    auto& view = *grids_.emplace_back(std::make_unique<GridView>(grid));
    view.set_size_request(kGridWidth, kGridHeight);
    page->put(view, kMargin, kMargin);
    int x = kMargin;
    // Buttons run left to right at x = 8, 96, 184. The drop button is right-aligned with the grid
    // at 8 + 649 - 80 = 577.
    for (TButton* b : buttons) {
        page->put(button(*b, kButtonWidth, kButtonHeight), x, kButtonRow);
        x += kButtonWidth + kMargin;
    }
    if (drop)
        page->put(button(*drop, kButtonWidth, kButtonHeight), kMargin + kGridWidth - kButtonWidth,
                  kButtonRow);
    return *page;
}

Gtk::Widget& MainWindow::domainTab() {
    auto& page = static_cast<Gtk::Fixed&>(itemTab(
        form_.DomainStringGrid,
        {&form_.NewDomainButton, &form_.EditDomainButton, &form_.DeleteDomainButton}, nullptr));
    constexpr int kNumberWidth = 41, kComboWidth = 176;
    // The number box ends at the grid's right edge (x = 616), and the combo sits one margin left
    // of it at 616 - 8 - 176 = 432.
    const int numberX = kMargin + kGridWidth - kNumberWidth;
    auto& number = numberBox(form_.DomainNumberBox);
    number.set_size_request(kNumberWidth, kButtonHeight);
    page.put(number, numberX, kButtonRow);
    auto& combo = comboEdit(form_.DomainComboEdit);
    combo.set_size_request(kComboWidth, kButtonHeight);
    // A one-character natural width keeps the entry from growing the combo beyond its 176 pixels.
    combo.get_entry()->set_width_chars(1);
    page.put(combo, numberX - kMargin - kComboWidth, kButtonRow);
    return page;
}

Gtk::Widget& MainWindow::monitorTab() {
    constexpr int kMonitorHeight = 258, kLogHeight = 120, kClearSize = 13;
    auto* page = Gtk::make_managed<Gtk::Fixed>();
    // Each monitor column's header note is its total from MonitorHeaderTotal.
    auto& view = *grids_.emplace_back(std::make_unique<GridView>(
        form_.MonitorStringGrid,
        [this](int32_t column) { return MonitorHeaderTotal(form_, column); }));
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
    // The log sits one margin under the grid at y = 8 + 258 + 8 = 274, with the clear button in
    // its bottom right corner through the overlay.
    page->put(*overlay, kMargin, kMargin + kMonitorHeight + kMargin);
    return *page;
}

Gtk::Widget& MainWindow::settingsTab() {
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
    for (TCheckBox* c :
         {&form_.StartCheckBox, &form_.MinimizeCheckBox, &form_.HideCheckBox, &form_.TrayCheckBox,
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
    // The logging frame starts one margin to the right of the 137-pixel options frame, at x = 153.
    page->put(*logging, kMargin + 137 + kMargin, kMargin);

    page->put(button(form_.SaveButton, kButtonWidth, kButtonHeight), kMargin, kButtonRow);
    return *page;
}

Gtk::Widget& MainWindow::aboutTab() {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    // The whole column of logo, labels and link is centred vertically in the page.
    box->set_valign(Gtk::ALIGN_CENTER);
    auto* logo = Gtk::make_managed<Gtk::Image>(makeLogo(128));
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

Gtk::Widget& MainWindow::statusBar() {
    auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
    bar->set_name("StatusBar");
    bar->set_size_request(form_.ClientWidth, kStatusHeight);
    // A label has no window of its own to see the pointer: a box around it does.
    auto hinted = [this](TLabel& l) -> Gtk::Widget& {
        auto* box = Gtk::make_managed<Gtk::EventBox>();
        box->add(label(l));
        reportHint(*box, l.Hint);
        return *box;
    };
    auto& left = hinted(form_.LeftLabel);
    // The left label gets a fixed 96 pixels; the right label takes the rest of the bar.
    left.set_size_request(96, -1);
    bar->pack_start(left, Gtk::PACK_SHRINK);
    bar->pack_start(*Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_VERTICAL),
                    Gtk::PACK_SHRINK);
    bar->pack_start(hinted(form_.RightLabel), Gtk::PACK_EXPAND_WIDGET);
    return *bar;
}

void MainWindow::onTimerChange() {
    // Any previous timer is dropped first, so there is never more than one. Returning true keeps
    // the new one repeating every Interval milliseconds.
    tick_.disconnect();
    if (!form_.MonitorTimer.Enabled()) return;
    tick_ = Glib::signal_timeout().connect(
        [this] {
            guarded([this] { form_.MonitorTimer.Tick(); });
            return true;
        },
        static_cast<unsigned>(form_.MonitorTimer.Interval));
}

void MainWindow::onWindowChange() {
    // Each property is changed only when it differs. on_show and on_hide report visibility back to
    // the form, so the comparison keeps that from going round again.
    if (form_.Visible() != get_visible()) {
        if (form_.Visible())
            show();
        else
            hide();
    }
    placeAsTheFormSays();
    applyBorderIcons();
    // Before the window is realized there is no GDK window, and the state reads as not minimized.
    const bool minimized =
        get_window() && (get_window()->get_state() & Gdk::WINDOW_STATE_ICONIFIED);
    if (minimized != (form_.WindowState() == TWindowState::Minimized)) {
        if (minimized)
            deiconify();
        else
            iconify();
    }
}

void MainWindow::placeAsTheFormSays() {
    // Example: a form with Left 100 and no Top, and a window at (300, 200), gives move(100, 200).
    // The window moves only if a coordinate differs.
    if (!form_.Left() && !form_.Top()) return;  // the layout places the window
    // A coordinate the form leaves unset stays where the window is (or, not shown yet,
    // where the layout would put it).
    int x, y;
    get_position(x, y);
    const int left = form_.Left().value_or(x), top = form_.Top().value_or(y);
    if (x != left || y != top) move(left, top);
}

void MainWindow::applyBorderIcons() {
    // Fixed size: moving, and minimize and close while the border buttons show.
    set_deletable(form_.BorderIcons());
    // The window-manager functions need a GDK window; before realize only set_deletable applies,
    // and on_realize applies the rest.
    if (auto window = get_window())
        window->set_functions(form_.BorderIcons()
                                  ? Gdk::FUNC_MOVE | Gdk::FUNC_MINIMIZE | Gdk::FUNC_CLOSE
                                  : Gdk::FUNC_MOVE);
}

void MainWindow::on_realize() {
    Gtk::Window::on_realize();
    applyBorderIcons();
}

void MainWindow::onActiveChange() {
    const bool active = property_is_active();
    // active_ holds the last state seen, so a repeated notice with the same value does not run the
    // handler twice.
    if (active == active_) return;
    active_ = active;
    auto& handler = active ? form_.FormActivate : form_.FormDeactivate;
    if (handler) guarded(handler);
}

bool MainWindow::on_delete_event(GdkEventAny*) {
    // Returning true stops GTK's default destroy; closeWindow decides whether the window only
    // hides.
    closeWindow(form_.FormClose, false);
    return true;  // the window object lives on until its owner ends
}

void MainWindow::CloseOnSignal() {
    // With no box open, the window closes through the form's CloseOnSignal handler and goes even
    // if that handler fails. With a box open, the box is answered, and the close is tried again
    // from idle after its run() has returned and box_ has been restored. Nested boxes are answered
    // one by one this way until none is left.
    if (!box_) return closeWindow(form_.CloseOnSignal, true);
    // Its loop runs inside a handler that must finish before the items go. "No" agrees to
    // nothing a question asks ("Really delete?"); the close follows anyway.
    box_->response(Gtk::RESPONSE_NO);
    Glib::signal_idle().connect_once(sigc::mem_fun(*this, &MainWindow::CloseOnSignal));
}

void MainWindow::closeWindow(const std::function<bool()>& handler, bool always) {
    bool close = true;
    // A failing close handler is reported and the window stays, unless it must go.
    if (handler && !guarded([&] { close = handler(); })) close = always;
    if (close) {
        hide();
        if (OnClosed) OnClosed();
    }
}

int MainWindow::runBox(Gtk::MessageDialog& box) {
    // std::exchange stacks nested boxes: an inner box records the outer one and restores it when
    // it ends, so box_ always points at the innermost open box.
    Gtk::Dialog* const outer = std::exchange(box_, &box);
    const int response = box.run();
    box_ = outer;
    return response;
}

bool MainWindow::on_window_state_event(GdkEventWindowState* event) {
    const bool iconified = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    form_.SetWindowState(iconified ? TWindowState::Minimized : TWindowState::Normal);
    // The form's state follows the iconified bit on every event, but FormMinimized runs only when
    // that bit has just changed to set.
    if (iconified && (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && form_.FormMinimized)
        guarded(form_.FormMinimized);
    return Gtk::Window::on_window_state_event(event);
}

bool MainWindow::on_configure_event(GdkEventConfigure* event) {
    // The position is stored only while the window is visible, so a hidden window's position never
    // overwrites the form's.
    if (get_visible()) {
        int x, y;
        get_position(x, y);
        form_.SetPosition(x, y);
    }
    return Gtk::Window::on_configure_event(event);
}

void MainWindow::on_show() {
    Gtk::Window::on_show();
    // The form's visibility is what onWindowChange compares against the window's.
    form_.SetVisible(true);
}

void MainWindow::on_hide() {
    Gtk::Window::on_hide();
    form_.SetVisible(false);
}
