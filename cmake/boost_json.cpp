// Boost.JSON's compiled part for builds that take Boost as headers only
// (KESTRELANE_BOOST_HEADERS_DIR): the library's own single-file source.
#include <boost/json/src.hpp>
