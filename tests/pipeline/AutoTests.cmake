# Tests of the processing log, provisioning, the automatic run and the watcher.
korvane_add_test(tst_processlog SOURCES tst_processlog.cpp tst_auto_support.h
    LIBRARIES korvane_pipeline SQLite::SQLite3)
