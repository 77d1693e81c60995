# automatic mode tests
