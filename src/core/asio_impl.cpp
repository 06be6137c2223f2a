// The one translation unit that compiles Asio and Beast (separate compilation
// keeps every other unit's build time down).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
