// LeakSanitizer reports 192 bytes allocated inside libcrypto by the SAML tests, with no frame
// above libcrypto to say which caller they belong to (Debian's libcrypto has no frame pointers).
// Until their owner is found they are suppressed, for this test binary only.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
