// TQxSHA1: SHA-1 (20 bytes) of a byte array, computed by OpenSSL's libcrypto.
#pragma once

#include "dlms/QxByteBuffer.h"

namespace dlms {

class TQxSHA1 {
public:
    // The digest of data; general error "Digest failed." only when libcrypto itself fails.
    static TBytes Encrypt(const TBytes& data);
};

}  // namespace dlms
