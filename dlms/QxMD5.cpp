/*
 * MD5 digest of a byte array, through the shared libcrypto helper.
 */
#include "dlms/QxMD5.h"

#include "dlms/QxDigest.h"

namespace dlms {

TBytes TQxMD5::Encrypt(const TBytes& data)
{
    return detail::EvpDigest(EVP_md5(), data);
}

}  // namespace dlms
