/*
 * SHA-256 digest of a byte array, through the shared libcrypto helper.
 */
#include "dlms/QxSha256.h"

#include "dlms/QxDigest.h"

namespace dlms {

TBytes TQxSha256::Encrypt(const TBytes& data)
{
    return detail::EvpDigest(EVP_sha256(), data);
}

}  // namespace dlms
