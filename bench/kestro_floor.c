/* The floor of the kestro benchmark: a static program that only exits.
 * Whatever a process costs before its first own instruction and after its
 * last (fork, exec, loading, exit, reaping) is in this figure; kestro's
 * figures are set beside it. */
int main(void) { return 0; }
