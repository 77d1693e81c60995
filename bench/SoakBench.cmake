# The bounded soak of automatic mode: 2,000 files written over several
# minutes into a watched folder, with the real watch and stability times.
# Its short variant is tst_soak in ctest.
add_executable(bench_soak EXCLUDE_FROM_ALL SoakBench.cpp
    ${PROJECT_SOURCE_DIR}/tests/reliability/SoakRun.cpp ${PROJECT_SOURCE_DIR}/tests/reliability/SoakRun.h)
target_include_directories(bench_soak PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/reliability ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(bench_soak PRIVATE korvane_pipeline korvane_service korvane_licence_double SQLite::SQLite3 Qt6::Test
    korvane_warnings)
add_dependencies(bench_soak korvane_packager_standin)
