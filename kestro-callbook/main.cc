/*
 * Hands the command line to CallbookMain and returns its exit status.
 */
#include "kestro-callbook/callbook.h"

int main(int argc, char** argv) { return kestro::adapter::CallbookMain(argc, argv); }
