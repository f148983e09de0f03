/*
 * Creates the client with a ciphering object for the default system title, and keeps a plain
 * pointer to whichever ciphering object the settings own.
 */
#include "dlms/QxDLMSSecureClient.h"

#include "dlms/QxCiphering.h"

namespace dlms {

TBytes TQxDLMSSecureClient::DefaultSystemTitle()
{
    return TBytes{'Q', 'X', 'C', 'L', 'I', 'E', 'N', 'T'};
}

TQxDLMSSecureClient::TQxDLMSSecureClient()
{
    SetCiphering(std::make_shared<TQxCiphering>(DefaultSystemTitle()));
}

TQxDLMSSecureClient::~TQxDLMSSecureClient() = default;

void TQxDLMSSecureClient::SetCiphering(std::shared_ptr<TQxCiphering> value)
{
    // The pointer is taken before the move, so it stays valid as long as the settings hold the
    // object.
    FCiphering = value.get();
    FSettings->SetCipher(std::move(value));
}

}  // namespace dlms
