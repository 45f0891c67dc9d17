// kestro-pg: the PG program of FBB and LinBPQ.
#ifndef KESTRO_KESTRO_PG_PG_H_
#define KESTRO_KESTRO_PG_PG_H_

namespace kestro::adapter {

// One PG run: argv[1] the user's call, argv[2..4] the host's numbers,
// argv[5..] the words the user typed. The reply goes to standard output
// in the host's form. Exit status 0 (back to the prompt), also when the
// settings are missing or kestro fails; 2 for a usage error.
int PgMain(int argc, char** argv);

}  // namespace kestro::adapter

#endif  // KESTRO_KESTRO_PG_PG_H_
