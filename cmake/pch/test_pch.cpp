// Carrier of the tests' precompiled header; holds no tests.
