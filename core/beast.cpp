// Beast's compiled parts (WebSocket masking, UTF-8 checking, HTTP parsing),
// built once here instead of inline in every file that uses Beast. This
// file is built with -O3: g++ 12 at -O2 masks and checks payloads a few
// bytes at a time, and every byte the program carries over a WebSocket
// passes through both.
#include <boost/beast/src.hpp>
