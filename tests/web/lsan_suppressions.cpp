// The template engine leaks its HTML parser when a template fails to parse (inside the library;
// the portal ends start-up on that path anyway). Tests that load broken templates on purpose would
// otherwise fail sanitizer builds at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libctemplate.so\n"; }
