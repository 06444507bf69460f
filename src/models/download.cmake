# Model downloads: ZIP archive reading (libarchive, liblzma, libzstd and our own Deflate64 inflater) and
# extraction into a model's folder; the file download and the download commands.
pkg_check_modules(PELZAN_MODELS_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(PELZAN_MODELS_ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(PELZAN_MODELS_CODECS REQUIRED IMPORTED_TARGET liblzma libzstd)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
pelzan_library(pelzan_model_downloads
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/inflate64.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zip_archive.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zip_extract.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download.cpp
  PUBLIC_DEPS pelzan_models
  DEPS PkgConfig::PELZAN_MODELS_ARCHIVE PkgConfig::PELZAN_MODELS_ZLIB PkgConfig::PELZAN_MODELS_CODECS OpenSSL::Crypto fmt::fmt spdlog::spdlog)
