# manual batch tests
