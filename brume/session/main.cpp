#include "brume/session/commands.h"

int main(int argc, char** argv) { return brume::session::program_main(argc, argv); }
