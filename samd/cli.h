// The samd command line.
#ifndef KESTRO_SAMD_CLI_H_
#define KESTRO_SAMD_CLI_H_

namespace samd {

// Runs one samd command. Exit status: 0 done, 1 failed, 2 a usage error.
int SamdMain(int argc, char** argv);

}  // namespace samd

#endif  // KESTRO_SAMD_CLI_H_
