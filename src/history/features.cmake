# The day diary (through the global language model) and the retry of a record's audio (through
# the recognition): a target of their own, so that the history's database layer does not depend
# on the language-model and dictation modules.
set(PELZAN_HISTORY_TEXTS_SOURCE "${CMAKE_BINARY_DIR}/generated/history_texts.cpp")
pelzan_embed_texts(OUT "${PELZAN_HISTORY_TEXTS_SOURCE}" DIR "${CMAKE_CURRENT_LIST_DIR}/prompts"
  NAMESPACE pelzan::history::prompts HEADER history/diary_texts.hpp
  NAMES diary_system)

pelzan_library(pelzan_history_features
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/diary.cpp
    ${CMAKE_CURRENT_LIST_DIR}/retry.cpp
    "${PELZAN_HISTORY_TEXTS_SOURCE}"
  PUBLIC_DEPS pelzan_history pelzan_core
  DEPS pelzan_config pelzan_config_base pelzan_llm pelzan_recorder pelzan_dictation pelzan_text pelzan_asr
       spdlog::spdlog fmt::fmt)
