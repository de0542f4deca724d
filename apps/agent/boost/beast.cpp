// Beast's out-of-line definitions, once for the whole build.
#include <boost/beast/src.hpp>
