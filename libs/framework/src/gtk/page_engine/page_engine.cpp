// A web process extension for pages that stay loaded for the program's whole run and run the
// same few handlers all day (WindowConfig::bounded_script_memory): their process's JavaScriptCore
// collects its whole heap at every collection instead of only what was made since the last one.
// With generations, what a page's handlers leave behind after it has lived through a collection
// or two (closures, compiled code) waits for a full collection, and in such a page those came
// minutes apart: its memory climbed by some 15-20 MiB per 100 dictations, to 150-220 MiB, before
// one came. The page's heap is small (a few MiB live), so a whole collection costs little. Every
// tier of the script engine stays. The back end loads it only into the web context of such
// windows.
//
// WebKit initialises an extension before the process makes its JavaScriptCore machine, which is
// when the engine's options must be set. The page answers the user message
// "pelzan-page-engine" (kPageEngineMessage) with the options in force in its process (a{sb}:
// "useGenerationalGC", "useJIT", "useDFGJIT"), so that the window's side can tell whether the
// option took.
//
// Built as a module of its own, loaded by WebKit's web process: it uses WebKit, JavaScriptCore and
// GLib only.
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <initializer_list>

namespace {

constexpr const char* kEngineMessage = "pelzan-page-engine";
constexpr const char* kGenerationalGC = "useGenerationalGC";

gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kEngineMessage) != 0) return FALSE;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sb}"));
  for (const char* name : {kGenerationalGC, JSC_OPTIONS_USE_JIT, JSC_OPTIONS_USE_DFG}) {
    gboolean value = FALSE;
    if (jsc_options_get_boolean(name, &value)) g_variant_builder_add(&options, "{sb}", name, value);
  }
  webkit_user_message_send_reply(message, webkit_user_message_new(kEngineMessage, g_variant_builder_end(&options)));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(&on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  if (!jsc_options_set_boolean(kGenerationalGC, FALSE))
    g_warning("pelzan-page-engine: JavaScriptCore refused the option %s", kGenerationalGC);
  g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);
}
