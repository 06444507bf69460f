# The ports through which the shell, the pick window and the review card reach the memory.
pelzan_library(pelzan_memory_ports
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_ports.cpp
  PUBLIC_DEPS pelzan_memory
  DEPS pelzan_app_commands pelzan_dictation_review pelzan_dictation_corrections pelzan_framework)
