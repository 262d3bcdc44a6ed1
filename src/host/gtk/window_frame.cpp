// The frame of the undecorated window: an invisible resize border along its edges, with the
// matching cursors, and moves started from the page's drag regions.
#include "host/gtk/gtk_app.hpp"

namespace audiary::host::gtk {

namespace {

// Width of the invisible resize border of the undecorated window, and the length of its corners.
constexpr int kResizeBorder = 6;
constexpr int kResizeCorner = 16;

const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    case GDK_WINDOW_EDGE_EAST:
      return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return "se-resize";
  }
  return "default";
}

}  // namespace

void GtkApp::connect_window_frame() {
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkApp::on_button_press), this);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(&GtkApp::on_motion), this);
}

std::optional<GdkWindowEdge> GtkApp::edge_at(double x_root, double y_root) const {
  if (window_ == nullptr) return std::nullopt;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window == nullptr) return std::nullopt;
  GdkWindowState state = gdk_window_get_state(gdk_window);
  if (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED))
    return std::nullopt;
  int ox = 0, oy = 0;
  gdk_window_get_origin(gdk_window, &ox, &oy);
  double x = x_root - ox, y = y_root - oy;
  int w = gtk_widget_get_allocated_width(window_), h = gtk_widget_get_allocated_height(window_);
  bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
  bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
  if (!left && !right && !top && !bottom) return std::nullopt;
  bool near_left = x < kResizeCorner, near_right = x >= w - kResizeCorner;
  bool near_top = y < kResizeCorner, near_bottom = y >= h - kResizeCorner;
  if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
  if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
  if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  return GDK_WINDOW_EDGE_EAST;
}

// A move started from a drag region uses the press that the page saw; if the button is no longer
// held the press is over and no move starts.
void GtkApp::start_move() {
  if (window_ == nullptr || !last_press_.valid || last_press_.button != 1) return;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (gdk_window && pointer) {
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return;
  }
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(last_press_.button),
                             static_cast<gint>(last_press_.x_root), static_cast<gint>(last_press_.y_root),
                             last_press_.time);
}

// Connected before the web view's own handler, so a press on the resize border never reaches the page.
gboolean GtkApp::on_button_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  if (e->type != GDK_BUTTON_PRESS) return FALSE;
  self->last_press_ = Press{true, e->button, e->x_root, e->y_root, e->time};
  if (e->button == 1) {
    if (auto edge = self->edge_at(e->x_root, e->y_root)) {
      gtk_window_begin_resize_drag(GTK_WINDOW(self->window_), *edge, static_cast<gint>(e->button),
                                   static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean GtkApp::on_motion(GtkWidget* widget, GdkEventMotion* e, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window == nullptr) return FALSE;
  auto edge = (e->state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK))
                  ? std::nullopt
                  : self->edge_at(e->x_root, e->y_root);
  if (edge) {
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(*edge));
    gdk_window_set_cursor(gdk_window, cursor);
    if (cursor) g_object_unref(cursor);
    self->edge_cursor_ = true;
    return TRUE;  // the page must not put its own cursor over the border's
  }
  if (self->edge_cursor_) {
    gdk_window_set_cursor(gdk_window, nullptr);
    self->edge_cursor_ = false;
  }
  return FALSE;
}

}  // namespace audiary::host::gtk
