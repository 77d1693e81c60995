# The file table at 100,000 rows: interface-thread time per publish.
add_executable(bench_filetable EXCLUDE_FROM_ALL AppBench.cpp)
target_link_libraries(bench_filetable PRIVATE korvane_app_ui korvane_warnings)
