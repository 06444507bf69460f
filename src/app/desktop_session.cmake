# What the desktop session offers: the desktop portal's options with the kept restore token, and
# the notice of what works on a Wayland session.
pelzan_library(pelzan_desktop_session
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_session.cpp
  PUBLIC_DEPS pelzan_platform pelzan_framework pelzan_app_state pelzan_core
  DEPS pelzan_config_base spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json)
