# The desktop back end of the application framework: GTK 3 + WebKitGTK 4.1 on X11, the tray
# through Ayatana AppIndicator or an XEmbed icon.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PELZAN_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 x11 xext xrandr ayatana-appindicator3-0.1)
pelzan_library(pelzan_framework_gtk
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/gtk/gtk_backend.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/gtk/gtk_tray.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/gtk/gtk_language.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/gtk/gtk_navigation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/gtk/gtk_page_engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/gtk/gtk_services.cpp
  PUBLIC_DEPS pelzan_framework
  DEPS PkgConfig::PELZAN_GTK spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json)
target_include_directories(pelzan_framework_gtk PUBLIC "${CMAKE_CURRENT_LIST_DIR}/src/gtk/include")

# The web process extension that windows asking for bounded script memory load into their web
# context (src/gtk/page_engine): their script heap is collected whole each time. WebKit loads every module of its folder, which holds this one
# alone: <build>/web-extensions beside the program, <prefix>/lib/pelzan/web-extensions installed.
# Loaded into WebKit's own processes, it is built without the sanitizers.
pkg_check_modules(PELZAN_WEB_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
add_library(pelzan_page_engine MODULE ${CMAKE_CURRENT_LIST_DIR}/src/gtk/page_engine/page_engine.cpp)
target_link_libraries(pelzan_page_engine PRIVATE pelzan_warnings PkgConfig::PELZAN_WEB_EXTENSION)
target_compile_options(pelzan_page_engine PRIVATE -fno-sanitize=all)
target_link_options(pelzan_page_engine PRIVATE -fno-sanitize=all)
set_target_properties(pelzan_page_engine PROPERTIES
  PREFIX "" OUTPUT_NAME "pelzan-page-engine"
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/web-extensions")
if(PELZAN_SANITIZE)
  set_target_properties(pelzan_page_engine PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
add_dependencies(pelzan_framework_gtk pelzan_page_engine)
if(NOT PELZAN_SHARED_LIBS)
  install(TARGETS pelzan_page_engine LIBRARY DESTINATION lib/pelzan/web-extensions)
endif()
