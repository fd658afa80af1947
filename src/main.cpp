// The server program: everything after the command line lives in the library.
#include "nntp/server.h"

int main(int argc, char** argv) { return ServerMain(argc, argv); }
