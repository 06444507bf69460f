# Corrections after a dictation: the candidate list of the pick window (a language-model call
# with the dictionary and memory terms as hints) and the re-speak clips of the card and the
# pick window.
pelzan_library(pelzan_dictation_corrections
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/candidates.cpp
    ${CMAKE_CURRENT_LIST_DIR}/respeak_clips.cpp
  PUBLIC_DEPS pelzan_core pelzan_config pelzan_llm
  DEPS pelzan_dictionary pelzan_text nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt)
