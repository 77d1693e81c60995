target_sources(korvane_pipeline PRIVATE
    SqliteConnection.cpp SqliteConnection.h
    FolderLicense.h
    ProcessLog.cpp ProcessLog.h
    SqliteProcessLog.cpp SqliteProcessLog.h
    PostgresConnection.cpp PostgresConnection.h
    PostgresProcessLog.cpp PostgresProcessLog.h
    HistoryCsv.cpp HistoryCsv.h
    HistoryList.cpp HistoryList.h
    FolderProvisioner.cpp FolderProvisioner.h
    AutoEncryptionRun.cpp AutoEncryptionRun.h
    FileStabilityTracker.cpp FileStabilityTracker.h
    WatchedFolderScan.cpp WatchedFolderScan.h
    TimerHolder.cpp TimerHolder.h
    AutoEncryptionSettings.cpp AutoEncryptionSettings.h
    AutoEncryptionPass.cpp AutoEncryptionPass.h
    AutoEncryptionState.cpp AutoEncryptionState.h
    WatchTally.cpp WatchTally.h)
