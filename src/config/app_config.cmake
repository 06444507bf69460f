# The configuration record and config.json: AppConfig and its nested records, loading,
# versioning, migrations and saving, the credential store of provider keys and AppServices.
pkg_check_modules(PELZAN_CONFIG_SECRET REQUIRED IMPORTED_TARGET libsecret-1)

pelzan_library(pelzan_config
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/app_config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/credentials.cpp
    ${CMAKE_CURRENT_LIST_DIR}/services.cpp
  PUBLIC_DEPS pelzan_config_base pelzan_records pelzan_core
  DEPS PkgConfig::PELZAN_CONFIG_SECRET spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json)
