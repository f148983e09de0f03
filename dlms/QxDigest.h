// Shared body of the digest wrappers (TQxMD5, TQxSHA1, TQxSha256): one EVP digest over a byte array.
#pragma once

#include <openssl/evp.h>

#include "dlms/QxByteBuffer.h"

namespace dlms::detail {

// The digest of data under md; general error "Digest failed." when libcrypto fails.
TBytes EvpDigest(const EVP_MD* md, const TBytes& data);

}  // namespace dlms::detail
