// Asio's TLS definitions, once for the whole build.
#include <boost/asio/ssl/impl/src.hpp>
