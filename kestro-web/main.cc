/*
 * Passes the arguments to WebMain and exits with its result.
 */
#include "kestro-web/server.h"

int main(int argc, char** argv) { return kestro::web::WebMain(argc, argv); }
