// The one translation unit that compiles Boost.JSON's implementation (header-only use).
#include <boost/json/src.hpp>
