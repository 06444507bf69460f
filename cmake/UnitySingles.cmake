# The sources a unity build compiles on their own: each defines, in its unnamed namespace or
# as a static function, a name that another source of its target defines too (a file's own
# logger, a test's fixture), or a file-local alias that would change what a later source's
# names mean, or that includes X11's headers (whose macros None, Bool, Status... would break
# the headers of a later source). A source added to a target that clashes this way with another one fails to
# build with "redefinition of" naming both: add it here (a path relative to the source root).
set(PELZAN_UNITY_SINGLES
  bench/dispatch/starvation_bench.cpp
  fuzz/onnx_weights.cpp
  libs/mcp_client/session.cpp
  libs/mcp_client/token.cpp
  libs/mcp_client/transport.cpp
  libs/platform/src/portal/shortcuts.cpp
  libs/platform/src/wayland/sway_keys.cpp
  libs/platform/src/x11/key_grab.cpp
  tests/agent/router_test.cpp
  tests/app_extras/autostart_test.cpp
  tests/app_extras/crash_report_test.cpp
  tests/asr/model_registry_test.cpp
  tests/asr/transcribe_backend_test.cpp
  tests/asr_gguf/gguf_reader_test.cpp
  tests/audio/devices_test.cpp
  tests/audio/mic_test_test.cpp
  tests/audio/recording_cues_test.cpp
  tests/audio_loop/loop_test.cpp
  tests/audio_loop/recorder_segment_test.cpp
  tests/audio_loop/streaming_asr_test.cpp
  tests/audio_loop/streaming_worker_test.cpp
  tests/blanks/parse_test.cpp
  tests/blanks/schema_test.cpp
  tests/blanks/values_test.cpp
  tests/cloud/commands_test.cpp
  tests/cloud/memory_sync_test.cpp
  tests/cloud/requests_test.cpp
  tests/cloud/session_test.cpp
  tests/cloud/sync_local_test.cpp
  tests/cloud/sync_run_test.cpp
  tests/core/data_file_test.cpp
  tests/core/files_test.cpp
  tests/core/store_file_test.cpp
  tests/delivery/paste_test.cpp
  tests/delivery/pick_test.cpp
  tests/delivery/selection_copy_x11_test.cpp
  tests/delivery/x11_paste_test.cpp
  tests/dictionary/matcher_test.cpp
  tests/dispatch/polish_commands_test.cpp
  tests/dispatch/table_test.cpp
  tests/e2e/dictation_test.cpp
  tests/e2e/portal_dictation_test.cpp
  tests/e2e/read_only_start_test.cpp
  tests/e2e/stages_test.cpp
  tests/e2e/storage_notices_start_test.cpp
  tests/e2e/support/weston_desktop.cpp
  tests/e2e/support/x_desktop.cpp
  tests/e2e/tray_test.cpp
  tests/e2e/wayland_dictation_test.cpp
  tests/editing/feedforward_test.cpp
  tests/editing/scene_test.cpp
  tests/editing/surface_gtk_test.cpp
  tests/float_panel/panel_gtk_test.cpp
  tests/framework_gtk/pages_gtk_test.cpp
  tests/framework_gtk/services_gtk_test.cpp
  tests/framework_gtk/tray_gtk_test.cpp
  tests/framework_gtk/windows_gtk_test.cpp
  tests/history/performance_test.cpp
  tests/history/records_test.cpp
  tests/keyhook/grab_test.cpp
  tests/keyhook/hold_test.cpp
  tests/keyhook/x11_test.cpp
  tests/llm/reply_bound_test.cpp
  tests/llm/stream_call_test.cpp
  tests/mcp_client/oauth_login_test.cpp
  tests/mcp_client/oauth_server_test.cpp
  tests/mcp_client/reference_server_test.cpp
  tests/mcp_client/session_test.cpp
  tests/mcp_client/transport_test.cpp
  tests/memory/learning_test.cpp
  tests/models/zip_extract_test.cpp
  tests/platform/keys_test.cpp
  tests/platform/testing/clipboard_manager.cpp
  tests/platform/testing/test_client.cpp
  tests/platform/testing/x_display.cpp
  tests/platform/testing/x_session.cpp
  tests/platform/testing/x_tray.cpp
  tests/platform/x11_platform_test.cpp
  tests/polish/pipeline_test.cpp
  tests/polish/polish_with_blanks_test.cpp
  tests/polish/reply_bound_test.cpp
  tests/recorder/store_test.cpp
  tests/recorder/summary_run_test.cpp
  tests/recorder/summary_test.cpp
  tests/recorder/sync_test.cpp
  tests/settings/commands_test.cpp
  tests/settings/record_test.cpp
  tests/settings/store_test.cpp
  tests/updater/signature_test.cpp
  tests/updater/update_test.cpp
)

# Source properties belong to the folder that defines the target: set them in every folder.
function(pelzan_unity_folders out dir)
  set(folders "${dir}")
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    pelzan_unity_folders(below "${sub}")
    list(APPEND folders ${below})
  endforeach()
  set(${out} ${folders} PARENT_SCOPE)
endfunction()
pelzan_unity_folders(pelzan_unity_dirs "${CMAKE_SOURCE_DIR}")
list(TRANSFORM PELZAN_UNITY_SINGLES PREPEND "${PELZAN_SOURCE_ROOT}/")
if(PELZAN_UNITY_SINGLES)
  set_source_files_properties(${PELZAN_UNITY_SINGLES} DIRECTORY ${pelzan_unity_dirs}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()
