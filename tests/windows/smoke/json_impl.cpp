// Boost.JSON's compiled part, once per executable (header-only use).
#include <boost/json/src.hpp>
