// Suppressions that ThreadSanitizer reads at start-up, compiled into every test program that links the
// transport's test support.
// The tests' gRPC C++ client and the Abseil and OpenSSL it runs on come uninstrumented from Debian:
// ThreadSanitizer does not see their synchronisation and reports their threads' accesses as races.
// Asio's type-erased executors free their shared state after a release decrement and an acquire
// fence, which ThreadSanitizer does not model; those reports are false too.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libabsl_\n"
         "race:libssl.so\n"
         "race:libcrypto.so\n"
         "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgpr.so\n"
         "called_from_lib:libabsl_graphcycles_internal.so\n"
         "called_from_lib:libssl.so\n"
         "called_from_lib:libcrypto.so\n"
         "race:boost::asio::execution::detail::shared_target_executor\n";
}
