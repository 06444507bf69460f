# Microphone capture: the audio host (PortAudio for the program, a fake for the tests), device
# selection, the capture object with its microphone worker, the history audio tap, the
# live-audio router, the recording cues, the low-latency mode, the level test and the cloud
# pre-warm at a dictation's start.
pkg_check_modules(PELZAN_AUDIO_PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(PELZAN_AUDIO_ALSA REQUIRED IMPORTED_TARGET alsa)

pelzan_library(pelzan_audio
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/audio_host.cpp
    ${CMAKE_CURRENT_LIST_DIR}/portaudio_host.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fake_host.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices.cpp
    ${CMAKE_CURRENT_LIST_DIR}/capture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/press.cpp
    ${CMAKE_CURRENT_LIST_DIR}/history_tap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stream_router.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recording_cues.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mic_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/low_latency.cpp
    ${CMAKE_CURRENT_LIST_DIR}/prewarm.cpp
  PUBLIC_DEPS pelzan_core pelzan_records pelzan_audio_vad pelzan_config_base
  DEPS pelzan_settings spdlog::spdlog fmt::fmt PkgConfig::PELZAN_AUDIO_PORTAUDIO PkgConfig::PELZAN_AUDIO_ALSA)
