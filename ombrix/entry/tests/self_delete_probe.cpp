// Test helper: a program that runs the agent's self-deletion on itself, as a stopped server does.
#include "ombrix/entry/lifecycle/self_delete.h"
#include "ombrix/logging/subscriber.h"

int main() {
  ombrix::logging::InstallDefaultSubscriber();
  ombrix::lifecycle::SelfDeleteAndReport();
  return 0;
}
