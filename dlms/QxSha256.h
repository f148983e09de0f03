// TQxSha256: SHA-256 (32 bytes) of a byte array, computed by OpenSSL's libcrypto.
#pragma once

#include "dlms/QxByteBuffer.h"

namespace dlms {

class TQxSha256 {
public:
    // The digest of data; general error "Digest failed." only when libcrypto itself fails.
    static TBytes Encrypt(const TBytes& data);
};

}  // namespace dlms
