# The sources a unity build compiles on their own: those that include Xlib's headers, whose
# macros (None, Bool, Status, ...) would break the headers of a later source in the batch
# (X11/keysym.h defines only XK_ names and may share). Every other source shares its target's
# batch, so a file's own helpers carry names of their own: a file-local name that another source
# of the target defines too (a logger, a test's helper struct), or a file-scope alias that hides
# one of the project's namespaces (`using nlohmann::json` hides pelzan::json), fails the build
# with "redefinition of" or "ambiguous". Rename it, or share one definition in the module's
# header; list a source here only when it includes Xlib (a path relative to the source root).
set(PELZAN_UNITY_SINGLES
  libs/platform/src/x11/key_grab.cpp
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
