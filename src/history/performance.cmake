# The speed statistics and their estimates and commands: a target of their own, so the shell's
# states can hold the trackers without the history's database.
pelzan_library(pelzan_performance
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/performance.cpp
    ${CMAKE_CURRENT_LIST_DIR}/performance_commands.cpp
  PUBLIC_DEPS pelzan_core
  DEPS pelzan_config_base spdlog::spdlog fmt::fmt)
