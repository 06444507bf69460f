// The summary consent box on the GTK back end under a private Xvfb desktop: a message box
// owned by the calling window, with the title and the button labels of the consent, and the
// confirm button answering true.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "framework/plugins/dialog.hpp"
#include "framework_gtk/gtk_env.hpp"
#include "platform/testing/x_session.hpp"
#include "recorder/commands.hpp"

// GTK last: X11's macros clash with names in the headers above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace pelzan::recorder {
namespace {

using framework::testing::GtkEnv;
using platform::testing::eventually;

struct SeenBox {
  std::string title, text, ok, cancel;
  std::uint64_t parent_xid = 0;
};

// Finds the message box that is up, notes what it shows, and presses `response`.
bool answer_box(framework::App app, int response, SeenBox& seen) {
  auto answered = std::make_shared<std::promise<bool>>();
  auto f = answered->get_future();
  auto posted = app.run_on_main_thread([answered, response, &seen] {
    GList* tops = gtk_window_list_toplevels();
    bool done = false;
    for (GList* l = tops; l && !done; l = l->next) {
      if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
      GtkDialog* dialog = GTK_DIALOG(l->data);
      gchar* t = nullptr;
      g_object_get(l->data, "text", &t, nullptr);
      seen.text = t ? t : "";
      g_free(t);
      seen.title = gtk_window_get_title(GTK_WINDOW(dialog)) ? gtk_window_get_title(GTK_WINDOW(dialog)) : "";
      auto label_of = [&](int id) {
        GtkWidget* b = gtk_dialog_get_widget_for_response(dialog, id);
        return b ? std::string(gtk_button_get_label(GTK_BUTTON(b))) : std::string();
      };
      seen.ok = label_of(GTK_RESPONSE_OK);
      seen.cancel = label_of(GTK_RESPONSE_CANCEL);
      if (GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog))) {
        if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(parent))) seen.parent_xid = gdk_x11_window_get_xid(g);
      }
      gtk_dialog_response(dialog, response);
      done = true;
    }
    g_list_free(tops);
    answered->set_value(done);
  });
  if (!posted || f.wait_for(std::chrono::seconds{10}) != std::future_status::ready) return false;
  return f.get();
}

TEST(ConsentBoxGtk, TheBoxBelongsToTheCallingWindowAndConfirmingAnswersTrue) {
  auto env = GtkEnv::start(framework::testing::two_window_app([](framework::Builder& b) { b.plugin(framework::dialogs()); }),
                           framework::allow_all_local());
  ASSERT_TRUE(env) << env.error();
  auto main = (*env)->app().get_window("main");
  ASSERT_TRUE(main);
  auto handle = main->native_handle();
  ASSERT_TRUE(handle) << handle.error();

  for (auto [response, expected] : std::vector<std::pair<int, bool>>{{GTK_RESPONSE_OK, true}, {GTK_RESPONSE_CANCEL, false}}) {
    std::promise<bool> result;
    std::thread asker([&] { result.set_value(confirm_summary_consent(*main, "en", "Ollama (http://localhost:11434/v1/chat/completions)", false)); });
    SeenBox seen;
    ASSERT_TRUE(eventually([&] { return answer_box((*env)->app(), response, seen); }));
    asker.join();
    EXPECT_EQ(result.get_future().get(), expected);
    EXPECT_EQ(seen.title, "Send this transcript for summarization?");
    EXPECT_EQ(seen.text,
              "Pelzan will send the full transcript of this recording to Ollama "
              "(http://localhost:11434/v1/chat/completions) to generate a summary. Audio stays on this computer.");
    EXPECT_EQ(seen.ok, "Send transcript");
    EXPECT_EQ(seen.cancel, "Cancel");
    EXPECT_EQ(seen.parent_xid, handle->id);
  }
}

}  // namespace
}  // namespace pelzan::recorder
