#pragma once
// The product mark, drawn at run time.

#include <gdkmm/pixbuf.h>

// A size × size image: a ring with an arrow leaving it, on a rounded blue tile.
Glib::RefPtr<Gdk::Pixbuf> makeLogo(int size = 128);
