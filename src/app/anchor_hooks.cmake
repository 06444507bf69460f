# The floating panel's hooks into the voice-editing module's anchoring.
pelzan_library(pelzan_anchor_hooks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/anchor_hooks.cpp
  PUBLIC_DEPS pelzan_float_panel
  DEPS pelzan_editing)
