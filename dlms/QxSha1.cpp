/*
 * SHA-1 digest of a byte array, through the shared libcrypto helper.
 */
#include "dlms/QxSha1.h"

#include "dlms/QxDigest.h"

namespace dlms {

TBytes TQxSHA1::Encrypt(const TBytes& data)
{
    return detail::EvpDigest(EVP_sha1(), data);
}

}  // namespace dlms
