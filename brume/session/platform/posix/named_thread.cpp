#include <pthread.h>

#include "brume/session/named_thread.h"

namespace brume::session {

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace brume::session
