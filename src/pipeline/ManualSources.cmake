target_sources(korvane_pipeline PRIVATE
    FolderListing.cpp FolderListing.h
    FolderWalk.cpp FolderWalk.h
    FileNaming.cpp FileNaming.h
    FileScanner.cpp FileScanner.h
    FolderCreation.cpp FolderCreation.h
    PackagerRunner.cpp PackagerRunner.h
    ManualEncryptionState.cpp ManualEncryptionState.h)
