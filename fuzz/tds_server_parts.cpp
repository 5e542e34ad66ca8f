// The test server's shared parts that its main.cpp defines (the request log,
// the database lookup), for the fuzz target that runs a session in process.
#define main tds_test_server_main
#include "main.cpp"
