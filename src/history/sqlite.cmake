# The SQLite layer (history/db.hpp): connection, statements, write transaction. A target of
# its own, shared by the history and the recorder store.
pkg_check_modules(PELZAN_SQLITE_LIB REQUIRED IMPORTED_TARGET sqlite3)

pelzan_library(pelzan_sqlite
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/db.cpp
  DEPS pelzan_core PkgConfig::PELZAN_SQLITE_LIB)
