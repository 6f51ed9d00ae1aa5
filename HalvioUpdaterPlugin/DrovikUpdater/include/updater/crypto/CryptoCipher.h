// The engine's cryptography in three parts: SHA-256 checksums (Checksum.h), the public-key
// recovery of checksums and session keys (RSAPublicKey.h), and the AES decryption of files
// (AES128Key.h). Every operation that logs is given the logger to write to.
#pragma once

#include "updater/crypto/AES128Key.h"
#include "updater/crypto/Checksum.h"
#include "updater/crypto/RSAPublicKey.h"
