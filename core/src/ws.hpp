// The relay connection in three parts: where to connect (relay_url.hpp),
// connecting (relay_connect.hpp) and the connection itself
// (relay_stream.hpp). Include the part you use; this header brings all three.
#pragma once

#include "relay_connect.hpp"
#include "relay_stream.hpp"
#include "relay_url.hpp"
