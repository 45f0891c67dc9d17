/*
 * Passes the arguments to SessionMain and exits with its status.
 */
#include "kestro-session/session.h"

int main(int argc, char** argv) { return kestro::adapter::SessionMain(argc, argv); }
