// Asio's and Beast's compiled parts (event loops, sockets, error categories, the HTTP parser,
// WebSocket's framing and deflate), once for every program. Their headers only declare these
// functions (BOOST_ASIO_SEPARATE_COMPILATION, BOOST_BEAST_SEPARATE_COMPILATION): header-only, each
// unit that includes them compiled them again.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
