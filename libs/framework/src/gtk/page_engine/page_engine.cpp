// A web process extension for pages that stay loaded for the program's whole run and run the
// same few handlers all day (WindowConfig::bounded_script_memory): their process's JavaScriptCore
// runs without its optimising tier (DFG, and so without FTL above it), whose compiled code and
// heap kept growing there over thousands of runs of those handlers. Its interpreter and baseline
// compiler stay. The back end loads it only into the web context of such windows.
//
// WebKit initialises an extension before the process makes its JavaScriptCore machine, which is
// when the engine's options must be set. The page answers the user message
// "pelzan-page-engine" with the options in force in its process (a{sb}: "useJIT", "useDFGJIT",
// "useFTLJIT"), so that the window's side can tell whether the option took.
//
// Built as a module of its own, loaded by WebKit's web process: it uses WebKit, JavaScriptCore and
// GLib only.
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <initializer_list>

namespace {

constexpr const char* kEngineMessage = "pelzan-page-engine";

gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kEngineMessage) != 0) return FALSE;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sb}"));
  for (const char* name : {JSC_OPTIONS_USE_JIT, JSC_OPTIONS_USE_DFG, JSC_OPTIONS_USE_FTL}) {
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
  // FTL compiles only what DFG code tiers up, so it is off with DFG; its own option says so too.
  for (const char* name : {JSC_OPTIONS_USE_DFG, JSC_OPTIONS_USE_FTL})
    if (!jsc_options_set_boolean(name, FALSE)) g_warning("pelzan-page-engine: JavaScriptCore refused the option %s", name);
  g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);
}
