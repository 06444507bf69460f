# Application shell extras: crash and panic reports, the stdio tool server loop.
pelzan_library(pelzan_app_extras
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/crash_report.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tool_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
    ${CMAKE_CURRENT_LIST_DIR}/esc_cancel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reset.cpp
  PUBLIC_DEPS pelzan_panel_position pelzan_config_base pelzan_core nlohmann_json::nlohmann_json
  DEPS spdlog::spdlog fmt::fmt)

# The shell's small commands and the application reset.
pelzan_library(pelzan_app_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/small_commands.cpp
  PUBLIC_DEPS pelzan_app_extras pelzan_framework pelzan_core
  DEPS pelzan_float_panel pelzan_settings pelzan_config_base pelzan_platform spdlog::spdlog fmt::fmt)
