/* A small library for the native call layer's tests. */
#include <errno.h>
#include <stdint.h>

int32_t nc_add(int32_t a, int32_t b) { return a + b; }
/* Sets the thread's last-error value (errno here) and returns its argument. */
uint32_t nc_fail_with(uint32_t code) {
  errno = (int)code;
  return code;
}

static int target = 42;
static int* second = &target;
/* A global pointer variable: its value is the address of `second`, which itself points on. */
int** nc_pointer_variable = &second;
int nc_target_value(void) { return target; }
