#include "ui/gtk/Logo.h"

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gdkmm/general.h>

#include <cmath>

Glib::RefPtr<Gdk::Pixbuf> makeLogo(int size) {
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, size, size);
    auto cr = Cairo::Context::create(surface);
    const double s = size / 128.0;
    cr->scale(s, s);

    // Tile: a rounded square with a vertical blue gradient.
    const double r = 24, x0 = 4, y0 = 4, w = 120, h = 120;
    cr->begin_new_sub_path();
    cr->arc(x0 + w - r, y0 + r, r, -M_PI / 2, 0);
    cr->arc(x0 + w - r, y0 + h - r, r, 0, M_PI / 2);
    cr->arc(x0 + r, y0 + h - r, r, M_PI / 2, M_PI);
    cr->arc(x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
    cr->close_path();
    auto fill = Cairo::LinearGradient::create(0, y0, 0, y0 + h);
    fill->add_color_stop_rgb(0, 0.16, 0.53, 0.87);
    fill->add_color_stop_rgb(1, 0.07, 0.29, 0.56);
    cr->set_source(fill);
    cr->fill();

    // A ring, open at the lower right where the arrow leaves it: traffic passing through.
    cr->set_source_rgb(1, 1, 1);
    cr->set_line_width(11);
    cr->set_line_cap(Cairo::LINE_CAP_ROUND);
    cr->arc(58, 58, 30, M_PI / 2.6, 2 * M_PI - M_PI / 7.5);
    cr->stroke();

    // The arrow: a shaft from the centre out past the ring, and its head.
    cr->move_to(62, 62);
    cr->line_to(94, 94);
    cr->stroke();
    cr->move_to(104, 104);
    cr->line_to(104, 78);
    cr->line_to(78, 104);
    cr->close_path();
    cr->fill();

    // The hub.
    cr->arc(58, 58, 9, 0, 2 * M_PI);
    cr->fill();

    surface->flush();
    return Gdk::Pixbuf::create(surface, 0, 0, size, size);
}
