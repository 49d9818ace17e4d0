#pragma once

#include <gdk/gdk.h>

namespace av {

/// Lets the process live on when the connection to the X display `display` is
/// lost (the X server ends, the session closes): GDK's own handler would end
/// the process at once. After a loss `display_lost` answers true and the GTK
/// main loop that runs is asked to return. Other kinds of display are left as
/// GDK handles them.
void survive_display_loss(GdkDisplay* display);

/// Whether the connection to the display was lost; nothing can be shown
/// on it any more.
bool display_lost();

}  // namespace av
