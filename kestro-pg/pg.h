// kestro-pg: the PG program of FBB and LinBPQ.
#ifndef KESTRO_KESTRO_PG_PG_H_
#define KESTRO_KESTRO_PG_PG_H_

namespace kestro::adapter {

// One PG run: argv[1] the user's call, argv[2..4] the host's numbers,
// argv[5..] the words the user typed. The reply goes to standard output
// in the host's form. FBB: one request, exit status 0 (back to the
// prompt). LinBPQ: a dialogue; level 0 prints the prompt line, a later
// level answers one request; exit status 1 (stay in PG) but 0 after a
// goodbye or an empty line. Missing or broken settings: the one line and 0.
// A usage error: 2.
int PgMain(int argc, char** argv);

}  // namespace kestro::adapter

#endif  // KESTRO_KESTRO_PG_PG_H_
