// Stands in for TAO in the tests: exports TAO's debug level word, which the library
// looks up in the process at run time.
unsigned TAO_debug_level = 0;
