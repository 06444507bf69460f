# Recognition backend, model records, built-in catalogue, directory scanner and model manager.
# The catalogue document src/asr/catalog.json is compiled into the program as text.
file(READ "${CMAKE_CURRENT_LIST_DIR}/catalog.json" PELZAN_CATALOG_JSON)
configure_file("${CMAKE_CURRENT_LIST_DIR}/catalog_data.cpp.in"
               "${CMAKE_BINARY_DIR}/generated/asr/catalog_data.cpp" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/catalog.json")

pkg_check_modules(PELZAN_ASR_BACKEND_UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

pelzan_library(pelzan_asr
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/transcribe_native.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transcribe_backend.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model_record.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model_list_entry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/catalog.cpp
    "${CMAKE_BINARY_DIR}/generated/asr/catalog_data.cpp"
    ${CMAKE_CURRENT_LIST_DIR}/asr_scanner.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model_manager.cpp
  PUBLIC_DEPS pelzan_asr_gguf pelzan_config pelzan_records pelzan_core transcribe
  DEPS spdlog::spdlog fmt::fmt PkgConfig::PELZAN_ASR_BACKEND_UTF8PROC)
