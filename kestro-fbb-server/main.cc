/*
 * Hands the process arguments to FbbServerMain and returns its exit status.
 */
#include "kestro-fbb-server/fbb_server.h"

int main(int argc, char** argv) { return kestro::adapter::FbbServerMain(argc, argv); }
