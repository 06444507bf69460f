include_guard(GLOBAL)
# The recording side of the dictation session: the recording commands, the recognition call
# (local model, cloud endpoint, OpenCC script conversion, dictionary correction),
# transcribe_audio with its WAV reader, and the capture loop's services.
pkg_check_modules(PELZAN_DICTATION_OPENCC REQUIRED IMPORTED_TARGET opencc)

pelzan_library(pelzan_dictation
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/wav.cpp
    ${CMAKE_CURRENT_LIST_DIR}/script_convert.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cloud_asr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recognition.cpp
    ${CMAKE_CURRENT_LIST_DIR}/payloads.cpp
    ${CMAKE_CURRENT_LIST_DIR}/loop_services.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recording_commands.cpp
  PUBLIC_DEPS pelzan_app_state pelzan_audio pelzan_audio_loop pelzan_audio_streaming_asr pelzan_asr pelzan_config pelzan_framework
              pelzan_records pelzan_core
  DEPS pelzan_cloud pelzan_dictionary pelzan_settings pelzan_history pelzan_session_state pelzan_config_base pelzan_text PkgConfig::PELZAN_DICTATION_OPENCC
       spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json)
