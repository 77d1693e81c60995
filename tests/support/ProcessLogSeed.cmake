# Processing logs as other runs of the tool left them, made with the engines'
# own schema; for the tests and for the benchmarks (which build without the
# tests too), hence its own file.
include_guard(GLOBAL)
add_library(korvane_test_processlog_seed STATIC
    ${CMAKE_CURRENT_LIST_DIR}/ProcessLogSeed.cpp ${CMAKE_CURRENT_LIST_DIR}/ProcessLogSeed.h)
target_include_directories(korvane_test_processlog_seed PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(korvane_test_processlog_seed PUBLIC korvane_processlog
    PRIVATE SQLite::SQLite3 PkgConfig::LIBPQ korvane_warnings)
