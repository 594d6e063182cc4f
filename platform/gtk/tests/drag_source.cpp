// A drag source for the desktop tests: a small window that offers the files named on its
// command line as "text/uri-list" to whatever they are dragged onto, as a file manager does,
// and a second one, the probe, that accepts them (it answers "copy" and takes no drop).
// Usage: quillmar_drag_source SX SY PX PY PATH... (SX SY: the source window's place on the
// screen, PX PY: the probe's; a PATH with a scheme, such as https://..., goes as it is). It writes a line to standard
// output for each step of a drag:
//   ready              both windows are shown
//   begin              a drag started
//   sent               the target asked for the files and got them
//   action <action>    the target's answer changed (copy, move, link or none): GDK runs the
//                      drag itself and reports the answers only when they change, so a test
//                      goes over the probe and back to see a refusal as a change
//   dropped            the target took the drop and said it was done
//   failed <reason>    the drag ended without a drop (GtkDragResult)
//   end                the drag is over

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> uris;
int shown = 0;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

const char* action_name(GdkDragAction action) {
  if ((action & GDK_ACTION_COPY) != 0) return "copy";
  if ((action & GDK_ACTION_MOVE) != 0) return "move";
  if ((action & GDK_ACTION_LINK) != 0) return "link";
  return "none";
}

void on_begin(GtkWidget*, GdkDragContext* ctx, gpointer) {
  say("begin");
  g_signal_connect(ctx, "action-changed", G_CALLBACK(+[](GdkDragContext*, GdkDragAction action, gpointer) {
                     say(std::string("action ") + action_name(action));
                   }),
                   nullptr);
  g_signal_connect(ctx, "dnd-finished", G_CALLBACK(+[](GdkDragContext*, gpointer) { say("dropped"); }), nullptr);
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint, guint, gpointer) {
  std::vector<gchar*> list;
  for (std::string& u : uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(sel, list.data());
  say("sent");
}

gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) {
  say("failed " + std::to_string(static_cast<int>(result)));
  return TRUE;  // no animation back to the window
}

GtkWidget* place(const char* title, const char* text, const char* x, const char* y) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), std::atoi(x), std::atoi(y));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new(text));
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     if (++shown == 2) say("ready");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return box;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 6) {
    std::fputs("usage: quillmar_drag_source SX SY PX PY PATH...\n", stderr);
    return 2;
  }
  for (int i = 5; i < argc; ++i) {
    // An address (a link, not a file) is offered as it is.
    gchar* scheme = g_uri_parse_scheme(argv[i]);
    g_free(scheme);
    if (scheme != nullptr) {
      uris.emplace_back(argv[i]);
      continue;
    }
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri == nullptr) {
      std::fprintf(stderr, "not an absolute path: %s\n", argv[i]);
      return 2;
    }
    uris.emplace_back(uri);
    g_free(uri);
  }
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};

  GtkWidget* source = place("quillmar drag source", "files", argv[1], argv[2]);
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(source, "drag-begin", G_CALLBACK(on_begin), nullptr);
  g_signal_connect(source, "drag-data-get", G_CALLBACK(on_data_get), nullptr);
  g_signal_connect(source, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { say("end"); }), nullptr);
  g_signal_connect(source, "drag-failed", G_CALLBACK(on_failed), nullptr);

  // GTK answers the probe's motion itself; a drop there is refused.
  GtkWidget* probe = place("quillmar drag probe", "probe", argv[3], argv[4]);
  gtk_drag_dest_set(probe, GTK_DEST_DEFAULT_MOTION, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(probe, "drag-drop",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer) -> gboolean {
                     gtk_drag_finish(ctx, FALSE, FALSE, time);
                     return TRUE;
                   }),
                   nullptr);

  gtk_widget_show_all(gtk_widget_get_toplevel(source));
  gtk_widget_show_all(gtk_widget_get_toplevel(probe));
  gtk_main();
  return 0;
}
