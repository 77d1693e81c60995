# target_sources(korvane_pipeline PRIVATE ...) for automatic mode
