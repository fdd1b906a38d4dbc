// The Windows entry of brume-session.
#include "brume/session/platform/windows/commands.h"

int main() { return brume::session::windows::program_main(); }
