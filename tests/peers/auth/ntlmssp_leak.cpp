// gss-ntlmssp 1.2 leaks the digests it fetches from OpenSSL on every
// credential and context it makes (as an acceptor, and as the NTLM part of
// SPNEGO credentials acquired with a password). That is the plug-in's own
// leak; keep the sanitizer build's verdict on ours. The plug-in and OpenSSL
// have no frame pointers, so allocation stacks are unwound the slow way to see
// the plug-in in them. Linked into each test program that loads the plug-in.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:gssntlmssp.so\n";
}
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
