#include "base/thread_stack.hpp"

#include <pthread.h>

namespace fanrun::thread_stack {

void set_default() {
  pthread_attr_t attr;
  // Starting from the current defaults keeps everything else of them (the guard size).
  if (::pthread_getattr_default_np(&attr) != 0) return;
  if (::pthread_attr_setstacksize(&attr, size) == 0) ::pthread_setattr_default_np(&attr);
  ::pthread_attr_destroy(&attr);
}

}  // namespace fanrun::thread_stack
