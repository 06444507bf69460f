# The real program's composition root: back end and platform choice, the modules joined to
# the shell.
pelzan_library(pelzan_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/program.cpp
  PUBLIC_DEPS pelzan_app
  DEPS pelzan_agent pelzan_cloud pelzan_cloud_background pelzan_llm pelzan_app_extras pelzan_float_panel pelzan_anchor_hooks pelzan_editing pelzan_editing_scene pelzan_polish pelzan_connectors pelzan_dispatch pelzan_delivery pelzan_dictation pelzan_dictation_review pelzan_memory_ports pelzan_history pelzan_recorder pelzan_audio pelzan_framework_gtk pelzan_keyhook pelzan_platform_x11 pelzan_platform_wayland pelzan_platform_portal pelzan_desktop_session pelzan_settings
       pelzan_config_base spdlog::spdlog)
