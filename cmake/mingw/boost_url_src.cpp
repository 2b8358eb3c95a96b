// Boost.URL's compiled part, built into the Windows program (Debian ships the library for Linux
// only).
#include <boost/url/src.hpp>
