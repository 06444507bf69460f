# The capture loop of an open microphone: 16 kHz frames through libsoxr, the pre-roll, speech
# segmentation with background recognition tasks, the streaming worker, the stop and cancel of
# a recording, and the recognition of the recorder's segments.
pkg_check_modules(PELZAN_AUDIO_SOXR REQUIRED IMPORTED_TARGET soxr)

pelzan_library(pelzan_audio_loop
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/capture_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/segmenter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recognition_queue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/streaming_worker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recorder_segment.cpp
  PUBLIC_DEPS pelzan_audio pelzan_audio_vad pelzan_core
  DEPS pelzan_config_base pelzan_text spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json PkgConfig::PELZAN_AUDIO_SOXR)
# GCC 12 at -O2 reports the std::variant messages moved through the channels as possibly (or,
# once the loop's sources share one unity batch, certainly) uninitialised: a known false
# positive of its variant inlining.
target_compile_options(pelzan_audio_loop PRIVATE -Wno-maybe-uninitialized -Wno-uninitialized)

# The streaming worker over the recognition backend and the model manager (kept out of
# pelzan_audio_loop, which must not depend on the recognition module).
pelzan_library(pelzan_audio_streaming_asr
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/streaming_asr.cpp
  PUBLIC_DEPS pelzan_audio_loop pelzan_config pelzan_core
  DEPS pelzan_asr)
