# The sources a unity build compiles on their own: each defines, in its unnamed namespace or
# as a static function, a name that another source of its target defines too (a file's own
# logger, a test's fixture), or a file-local alias that would change what a later source's
# names mean, or that includes X11's headers (whose macros None, Bool, Status... would break
# the headers of a later source). A source added to a target that clashes this way with another one fails to
# build with "redefinition of" naming both: add it here (a path relative to the source root).
set(PELZAN_UNITY_SINGLES
  libs/platform/src/x11/key_grab.cpp
  src/agent/commands.cpp
  src/agent/hosts.cpp
  src/agent/mcp_server.cpp
  src/app/float_panel.cpp
  src/app/setup.cpp
  src/app/small_commands.cpp
  src/app/tray.cpp
  src/asr/asr_scanner.cpp
  src/asr/gguf_capabilities.cpp
  src/asr/model_manager.cpp
  src/asr/transcribe_backend.cpp
  src/audio/capture.cpp
  src/audio/capture_loop.cpp
  src/audio/devices.cpp
  src/audio/mic_test.cpp
  src/audio/portaudio_host.cpp
  src/audio/recognition_queue.cpp
  src/audio/recording_cues.cpp
  src/audio/segmenter.cpp
  src/audio/stop.cpp
  src/audio/streaming_worker.cpp
  src/cloud/commands.cpp
  src/cloud/sync/local.cpp
  src/cloud/sync/runner.cpp
  src/config/credentials.cpp
  src/connectors/caldav.cpp
  src/connectors/rest_readers.cpp
  src/dictation/commit.cpp
  src/dictation/copy_draft.cpp
  src/dictation/event_log.cpp
  src/dictation/metrics.cpp
  src/dictation/recognition.cpp
  src/dictation/recording_commands.cpp
  src/dictation/review_card.cpp
  src/dictation/script_convert.cpp
  src/dictionary/user_dictionary.cpp
  src/editing/card.cpp
  src/editing/edit.cpp
  src/editing/feedforward.cpp
  src/editing/scene.cpp
  src/memory/classify.cpp
  src/memory/dictionary_mirror.cpp
  src/memory/learning.cpp
  src/memory/lexicon_import.cpp
  src/memory/store.cpp
  src/memory/sync.cpp
  src/models/custom_dirs.cpp
  src/models/download.cpp
  src/models/model_list.cpp
  src/models/model_load.cpp
  src/models/model_paths.cpp
  src/polish/cursor.cpp
  src/polish/pipeline.cpp
  src/polish/polish_with_blanks.cpp
  src/recorder/export.cpp
  src/recorder/folder_sync.cpp
  src/recorder/live_commands.cpp
  src/recorder/summary.cpp
  src/recorder/summary_commands.cpp
  src/recorder/summary_run.cpp
  src/recorder/sync_merge.cpp
  src/twin/draft.cpp
  src/twin/generate.cpp
  src/updater/install.cpp
  tests/e2e/support/weston_desktop.cpp
  tests/e2e/support/x_desktop.cpp
  tests/e2e/tray_test.cpp
  tests/editing/surface_gtk_test.cpp
  tests/float_panel/panel_gtk_test.cpp
  tests/framework_gtk/services_gtk_test.cpp
  tests/framework_gtk/windows_gtk_test.cpp
  tests/keyhook/x11_test.cpp
  tests/platform/testing/clipboard_manager.cpp
  tests/platform/testing/test_client.cpp
  tests/platform/testing/x_display.cpp
  tests/platform/testing/x_session.cpp
  tests/platform/testing/x_tray.cpp
  tests/platform/x11_platform_test.cpp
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
