# The capture loop of an open microphone: 16 kHz frames through libsoxr, the pre-roll, speech
# segmentation with background recognition tasks, and the stop and cancel of a recording.
pkg_check_modules(PELZAN_AUDIO_SOXR REQUIRED IMPORTED_TARGET soxr)

pelzan_library(pelzan_audio_loop
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/capture_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/segmenter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recognition_queue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stop.cpp
  PUBLIC_DEPS pelzan_audio pelzan_audio_vad pelzan_core
  DEPS pelzan_config_base spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json PkgConfig::PELZAN_AUDIO_SOXR)
