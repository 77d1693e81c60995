# Tests of the processing log, provisioning, the automatic run and the watcher.
korvane_add_test(tst_processlog SOURCES tst_processlog.cpp tst_auto_support.h
    LIBRARIES korvane_pipeline SQLite::SQLite3)
korvane_add_test(tst_postgreslog SOURCES tst_postgreslog.cpp
    LIBRARIES korvane_pipeline korvane_test_postgres PkgConfig::LIBPQ)
korvane_add_test(tst_provision SOURCES tst_provision.cpp tst_auto_support.h
    LIBRARIES korvane_pipeline korvane_service korvane_licence_double korvane_test_postgres PkgConfig::LIBPQ
    SQLite::SQLite3)
korvane_add_test(tst_autorun SOURCES tst_autorun.cpp tst_auto_support.h tst_manual_support.h
    LIBRARIES korvane_pipeline korvane_test_postgres PkgConfig::LIBPQ SQLite::SQLite3)
add_dependencies(tst_autorun korvane_packager_standin)
korvane_add_test(tst_watch SOURCES tst_watch.cpp tst_auto_support.h tst_manual_support.h
    LIBRARIES korvane_pipeline korvane_service korvane_licence_double SQLite::SQLite3)
add_dependencies(tst_watch korvane_packager_standin)
korvane_add_test(tst_watchcommand SOURCES tst_watchcommand.cpp tst_auto_support.h tst_manual_support.h
    LIBRARIES korvane_pipeline korvane_licence_double SQLite::SQLite3)
target_compile_definitions(tst_watchcommand PRIVATE KORVANE_BATCH_EXECUTABLE="$<TARGET_FILE:korvane-batch>")
add_dependencies(tst_watchcommand korvane-batch korvane_packager_standin)
korvane_add_test(tst_watchtally SOURCES tst_watchtally.cpp LIBRARIES korvane_pipeline)
