// Asio's out-of-line definitions, once for the whole build.
#include <boost/asio/impl/src.hpp>
