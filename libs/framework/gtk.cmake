# The desktop back end of the application framework: GTK 3 + WebKitGTK 4.1 on X11, the tray
# through Ayatana AppIndicator or an XEmbed icon.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PELZAN_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 x11 xext xrandr ayatana-appindicator3-0.1)
pelzan_library(pelzan_framework_gtk
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/gtk/gtk_backend.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/gtk/gtk_tray.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/gtk/gtk_language.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/gtk/gtk_services.cpp
  PUBLIC_DEPS pelzan_framework
  DEPS PkgConfig::PELZAN_GTK spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json)
target_include_directories(pelzan_framework_gtk PUBLIC "${CMAKE_CURRENT_LIST_DIR}/src/gtk/include")
