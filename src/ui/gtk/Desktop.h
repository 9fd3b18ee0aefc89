#pragma once
// The GTK desktop behind the main window's behaviour: the exception report, and the tray's
// toolkit with its GtkStatusIcon. Main thread only.

#include "ui/Window.h"

TDesktop GtkDesktop();
