// Noise_KK_25519_ChaChaPoly_BLAKE2s for the tunnel.
#pragma once

#include "keys.hpp"
