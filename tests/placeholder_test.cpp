// Keeps the test target non-empty while the suites are being written.
