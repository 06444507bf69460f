# The floating panel: its state record, the show counter, show and hide, the position commands.
pelzan_library(pelzan_float_panel
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/float_panel.cpp
  PUBLIC_DEPS pelzan_app_extras pelzan_app_state pelzan_framework pelzan_core
  DEPS pelzan_config_base spdlog::spdlog fmt::fmt)
