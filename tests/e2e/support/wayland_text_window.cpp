// A Wayland-native text window for the dictation tests: one GTK 3 text view (start it with
// GDK_BACKEND=wayland), app id "pelzan-text-target". Every change of its text is written to the
// file named by its one argument, whole (a temporary file renamed over it).
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

void save(GtkTextBuffer* buffer, gpointer data) {
  const std::string file = static_cast<const char*>(data);
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  const std::string temporary = file + ".part";
  if (FILE* f = std::fopen(temporary.c_str(), "wb")) {
    std::fputs(text, f);
    std::fclose(f);
    std::rename(temporary.c_str(), file.c_str());
  }
  g_free(text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  g_set_prgname("pelzan-text-target");
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Wayland target");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  save(buffer, argv[1]);
  g_signal_connect(buffer, "changed", G_CALLBACK(&save), argv[1]);
  g_signal_connect(window, "destroy", G_CALLBACK(&gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_main();
  return 0;
}
