#include "testserver/server.h"

int main(int argc, char** argv) { return zav::testserver::run_testserver(argc, argv); }
