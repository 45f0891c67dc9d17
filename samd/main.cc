#include "samd/cli.h"

int main(int argc, char** argv) { return samd::SamdMain(argc, argv); }
