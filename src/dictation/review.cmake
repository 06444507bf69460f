# The review side of the dictation session: the usage event log and its metrics, the review
# card with its commit, copy and cancel, the card target, the draft sessions and the
# direct-insertion commands.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

pelzan_library(pelzan_dictation_review
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/drafts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/direct_insertion.cpp
    ${CMAKE_CURRENT_LIST_DIR}/event_log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/metrics.cpp
    ${CMAKE_CURRENT_LIST_DIR}/review_card.cpp
    ${CMAKE_CURRENT_LIST_DIR}/card_target.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/copy_draft.cpp
  PUBLIC_DEPS pelzan_core nlohmann_json::nlohmann_json
  DEPS pelzan_framework pelzan_app_state pelzan_panel_position pelzan_config_base pelzan_settings
       spdlog::spdlog fmt::fmt OpenSSL::Crypto)
target_compile_definitions(pelzan_dictation_review PRIVATE PELZAN_APP_VERSION="${PROJECT_VERSION}")
