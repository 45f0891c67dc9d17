/*
 * Passes the arguments to PgMain, whose result the host reads.
 */
#include "kestro-pg/pg.h"

int main(int argc, char** argv) { return kestro::adapter::PgMain(argc, argv); }
