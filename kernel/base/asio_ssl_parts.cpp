// Asio's TLS parts, for the programs that speak TLS through Asio (see asio_parts.cpp).
#include <boost/asio/ssl/impl/src.hpp>
