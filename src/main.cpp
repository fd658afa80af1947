#include "nntp/server.h"

int main(int argc, char** argv) { return ServerMain(argc, argv); }
