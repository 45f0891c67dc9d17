/*
 * Passes the command line to WpMain and returns its exit status.
 */
#include "kestro-wp/wp_export.h"

int main(int argc, char** argv) { return kestro::wpexport::WpMain(argc, argv); }
